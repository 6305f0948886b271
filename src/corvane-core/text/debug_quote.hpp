#pragma once

#include <string>
#include <string_view>

namespace corvane::core::text {

// The text in double quotes for diagnostic output: '"' and '\' are escaped
// with a backslash, tab, carriage return, line feed and NUL as \t, \r, \n and
// \0, every other control character (U+0001–U+001F, U+007F–U+009F) as
// \u{hex}; everything else appears as it is. A byte that is not part of
// well-formed UTF-8 appears as \x followed by two hex digits.
[[nodiscard]] std::string debug_quote(std::string_view text);

}  // namespace corvane::core::text

#pragma once

#include <string>
#include <string_view>

namespace corvane::core::text {

// The text in double quotes with the escapes of the diagnostic form: '"' and
// '\' get a backslash; tab, carriage return, line feed and NUL are \t, \r,
// \n and \0; every other code point for which `as_code` holds is \u{hex}
// (lower case); everything else appears as it is. A byte that is not part of
// well-formed UTF-8 appears as \x followed by two hex digits.
[[nodiscard]] std::string escaped_quote(std::string_view text, bool (*as_code)(char32_t) noexcept);

}  // namespace corvane::core::text

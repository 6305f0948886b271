#pragma once

#include <string>
#include <string_view>

namespace corvane::core::text {

// The text in double quotes for diagnostic output (debug texts, a custom
// role's name in exports and attribution answers): '"' and '\' are escaped
// with a backslash; tab, carriage return, line feed and NUL are \t, \r, \n
// and \0; every other code point that does not print (is_printable: controls,
// format characters, private use, unassigned code points and noncharacters,
// line and paragraph separators, spaces other than ' ') is \u{hex} in lower
// case; everything else appears as it is. A byte that is not part of
// well-formed UTF-8 appears as \x followed by two hex digits.
[[nodiscard]] std::string debug_quote(std::string_view text);
// The same, added to the end of `out` (no copy of a long text is made).
void append_debug_quote(std::string& out, std::string_view text);

}  // namespace corvane::core::text

#pragma once

#include <string>
#include <string_view>

#include "corvane-core/agents/agent_role.hpp"

namespace corvane::query {

// The text of an association's "prov:hadRole": "tsmk:" and the role's debug
// text, the variant name ("tsmk:Creator") or, for a custom role,
// Custom("name") with the name quoted by quote_role_name.
[[nodiscard]] std::string provo_role_text(const core::agents::AgentRole& role);

// A custom role's name between double quotes, escaped so that nothing in it
// is invisible or moves the text around:
//   '"' and '\' get a backslash; tab, carriage return, line feed and NUL
//   are \t, \r, \n and \0;
//   every other character that does not print is \u{hex} (lower case):
//     control characters     U+0000–U+001F, U+007F–U+009F
//     spaces other than ' '  U+00A0, U+1680, U+2000–U+200A, U+202F, U+205F,
//                            U+3000
//     line and paragraph     U+2028, U+2029
//     separators
//     format characters      U+00AD, U+0600–U+0605, U+061C, U+06DD, U+070F,
//                            U+0890–U+0891, U+08E2, U+180E, U+200B–U+200F,
//                            U+202A–U+202E, U+2060–U+2064, U+2066–U+206F,
//                            U+FEFF, U+FFF9–U+FFFB, U+110BD, U+110CD,
//                            U+13430–U+1343F, U+1BCA0–U+1BCA3,
//                            U+1D173–U+1D17A, U+E0001, U+E0020–U+E007F
//     private use            U+E000–U+F8FF, U+F0000–U+10FFFF
//     noncharacters          U+FDD0–U+FDEF and the last two code points of
//                            every plane (U+FFFE, U+FFFF, U+1FFFE, …)
//     unassigned planes      U+40000–U+DFFFF
//   everything else appears as it is; a byte that is not part of well-formed
//   UTF-8 appears as \x and two hex digits.
[[nodiscard]] std::string quote_role_name(std::string_view name);

// Whether the code point is written as \u{hex} by quote_role_name (the
// backslash escapes aside).
[[nodiscard]] bool role_name_escapes(char32_t c) noexcept;

}  // namespace corvane::query

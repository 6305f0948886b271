#pragma once

#include <string>
#include <string_view>

namespace corvane::core::agents {

// `text` between double quotes for debug output: '"' and '\\' escaped,
// \t \r \n and \0 as short escapes, other control characters as \u{hex}.
[[nodiscard]] std::string debug_quote(std::string_view text);

}  // namespace corvane::core::agents

#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane::service::http {

// Decodes %XX escapes; with `plus_is_space` (query strings) '+' becomes a
// blank. None when an escape is malformed or the result is not UTF-8.
[[nodiscard]] std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space = false);

}  // namespace corvane::service::http

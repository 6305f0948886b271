#pragma once

#include <string_view>

#include <spdlog/common.h>

namespace corvane::service::server {

// "error", "warn", "info", "debug", "trace" in any letter case, or 1 to 5
// (an optional "+"): 1 error … 5 trace. Anything else is info.
[[nodiscard]] spdlog::level::level_enum parse_log_level(std::string_view text);

// One formatted line per event on standard output, at most `level` for
// every event of the process.
void install_console_logger(spdlog::level::level_enum level);

}  // namespace corvane::service::server

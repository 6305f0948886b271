#pragma once

#include <memory>
#include <string_view>

#include <spdlog/common.h>
#include <spdlog/formatter.h>

namespace corvane::service::server {

// "error", "warn", "info", "debug", "trace" in any letter case, or 1 to 5
// (an optional "+"): 1 error … 5 trace. Anything else is info.
[[nodiscard]] spdlog::level::level_enum parse_log_level(std::string_view text);

// A formatter that writes what `inner` writes with the control characters and
// the Unicode line and paragraph separators of the line spelled out ("\n",
// "\u0000", "\u2028", ...), so that no logged text can forge a line; the
// final line end stays.
[[nodiscard]] std::unique_ptr<spdlog::formatter> escaping_formatter(std::unique_ptr<spdlog::formatter> inner);

// One formatted line per event on standard output, at most `level` for
// every event of the process, control characters and line separators
// escaped.
void install_console_logger(spdlog::level::level_enum level);

}  // namespace corvane::service::server

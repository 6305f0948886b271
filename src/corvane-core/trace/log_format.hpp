#pragma once

#include <memory>
#include <string>

namespace spdlog {
class formatter;
enum class pattern_time_type;
}

namespace corvane::core::trace {

// The pattern flag that writes the entered spans of a record, followed by
// ": " (nothing when no span is entered):
//   "%Y-%m-%d %l %&%v"  ->  "... info RPC{otel.name=CorvaneRpc.get_braid}:get_braid{id=...}: message"
inline constexpr char kSpanFlag = '&';

// A formatter of `pattern` that knows the span flag. The spans are read on
// the thread that logs, so it suits synchronous loggers only.
// The second form writes times as `time_type` says; the first in local time.
[[nodiscard]] std::unique_ptr<spdlog::formatter> span_formatter(std::string pattern);
[[nodiscard]] std::unique_ptr<spdlog::formatter> span_formatter(std::string pattern,
                                                                spdlog::pattern_time_type time_type);

}  // namespace corvane::core::trace

#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace corvane::core::ambrel {

enum class LogLevel : std::uint8_t { Error, Warn, Info, Debug, Trace };

// One named field of a log event, its value already in display form.
struct LogField {
  std::string_view key;
  std::string value;
};

// Where the lifecycle's log events go: a level, a message and its fields.
using LogSink = std::function<void(LogLevel, std::string_view message, std::span<const LogField> fields)>;

// Writes events at info and above to standard output, one line each:
//   INFO Corvane running name=Corvane
[[nodiscard]] LogSink stdout_log_sink();

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
[[nodiscard]] std::string_view level_text(LogLevel level);

}  // namespace corvane::core::ambrel

/*
 * Formats a log event as one line of level, message and key=value fields, and writes it to
 * standard output.
 */
#include "corvane-core/ambrel/log_sink.hpp"

#include <cstdio>

#include <fmt/format.h>

namespace corvane::core::ambrel {

std::string_view level_text(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "ERROR";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Info: return "INFO";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Trace: break;
  }
  return "TRACE";
}

LogSink stdout_log_sink() {
  return [](LogLevel level, std::string_view message, std::span<const LogField> fields) {
    // Levels are numbered from Error (0) to Trace (4), so a greater value is less severe: Debug
    // (3) exceeds Info (2) and is dropped.
    if (level > LogLevel::Info) return;
    std::string line = fmt::format("{} {}", level_text(level), message);
    for (const auto& f : fields) line += fmt::format(" {}={}", f.key, f.value);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
  };
}

}  // namespace corvane::core::ambrel

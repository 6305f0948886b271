/*
 * Joins a target, a message and fields into one line and hands it to spdlog's default logger.
 */
#include "corvane-integration/log/event.hpp"

#include <spdlog/spdlog.h>

#include "corvane-core/trace/level_map.hpp"

namespace corvane::integration::log {

std::string event_text(std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  std::string line;
  // The 2 covers ": "; 16 per field is an estimate, and longer fields just make the string grow.
  line.reserve(target.size() + message.size() + 2 + fields.size() * 16);
  line.append(target).append(": ").append(message);
  for (const auto& [key, value] : fields) {
    line.append(" ").append(key).append("=").append(value);
  }
  return line;
}

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  const auto spd_level = core::trace::to_spdlog(level);
  auto logger = spdlog::default_logger_raw();
  // Checked first so that a disabled level costs no text building.
  if (logger == nullptr || !logger->should_log(spd_level)) return;
  logger->log(spd_level, "{}", event_text(target, message, fields));
}

}  // namespace corvane::integration::log

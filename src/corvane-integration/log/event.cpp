#include "corvane-integration/log/event.hpp"

#include <spdlog/spdlog.h>

namespace corvane::integration::log {

std::string event_text(std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  std::string line;
  line.reserve(target.size() + message.size() + 2 + fields.size() * 16);
  line.append(target).append(": ").append(message);
  for (const auto& [key, value] : fields) {
    line.append(" ").append(key).append("=").append(value);
  }
  return line;
}

void event(spdlog::level::level_enum level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  auto logger = spdlog::default_logger_raw();
  if (logger == nullptr || !logger->should_log(level)) return;
  logger->log(level, "{}", event_text(target, message, fields));
}

}  // namespace corvane::integration::log

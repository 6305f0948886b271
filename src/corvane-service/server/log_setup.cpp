#include "corvane-service/server/log_setup.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "corvane-core/text/case.hpp"
#include "corvane-core/trace/log_format.hpp"

namespace corvane::service::server {

spdlog::level::level_enum parse_log_level(std::string_view text) {
  using core::text::equals_ignore_ascii_case;
  constexpr std::pair<std::string_view, spdlog::level::level_enum> kNames[] = {
      {"error", spdlog::level::err},   {"warn", spdlog::level::warn},   {"info", spdlog::level::info},
      {"debug", spdlog::level::debug}, {"trace", spdlog::level::trace},
  };
  for (const auto& [name, level] : kNames) {
    if (equals_ignore_ascii_case(text, name)) return level;
  }
  // A level number may carry leading zeros: "05" is 5.
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return spdlog::level::info;
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  if (digits.size() == 1 && digits[0] >= '1' && digits[0] <= '5') return kNames[digits[0] - '1'].second;
  return spdlog::level::info;
}

void install_console_logger(spdlog::level::level_enum level) {
  auto logger = spdlog::stdout_logger_mt("corvane-console");
  // The entered spans come before the message: "... INFO RPC{...}:get_braid{...}: text".
  logger->set_formatter(core::trace::span_formatter("%Y-%m-%dT%H:%M:%S.%fZ %5l %&%v", spdlog::pattern_time_type::utc));
  logger->set_level(level);
  logger->flush_on(spdlog::level::trace);
  spdlog::set_default_logger(std::move(logger));
}

}  // namespace corvane::service::server

/*
 * Builds spdlog pattern formatters that know one extra flag, which writes the span chain of the
 * thread doing the formatting.
 */
#include "corvane-core/trace/log_format.hpp"

#include <spdlog/pattern_formatter.h>

#include "corvane-core/trace/span_stack.hpp"

namespace corvane::core::trace {

namespace {

class SpanChainFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg&, const std::tm&, spdlog::memory_buf_t& dest) override {
    const std::string chain = current_chain();
    if (chain.empty()) return;
    dest.append(chain.data(), chain.data() + chain.size());
    dest.append(std::string_view(": "));
  }
  // The flag holds no state, so a new object serves as a copy.
  [[nodiscard]] std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<SpanChainFlag>();
  }
};

}  // namespace

std::unique_ptr<spdlog::formatter> span_formatter(std::string pattern) {
  return span_formatter(std::move(pattern), spdlog::pattern_time_type::local);
}

std::unique_ptr<spdlog::formatter> span_formatter(std::string pattern, spdlog::pattern_time_type time_type) {
  auto formatter = std::make_unique<spdlog::pattern_formatter>(time_type);
  // The flag is registered before the pattern is set, because set_pattern compiles the text with
  // the flags known at that point.
  formatter->add_flag<SpanChainFlag>(kSpanFlag).set_pattern(std::move(pattern));
  return formatter;
}

}  // namespace corvane::core::trace

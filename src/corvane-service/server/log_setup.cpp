#include "corvane-service/server/log_setup.hpp"

#include <spdlog/details/os.h>
#include <spdlog/formatter.h>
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

namespace {

// Writes `text` with every control character and line break spelled out:
// "\n", "\r", "\t", and "\uXXXX" for the other C0 controls, DEL, the C1
// controls (in their two-byte UTF-8 form) and the line and paragraph
// separators U+2028 and U+2029 (E2 80 A8 / A9), at which many log viewers
// break lines. Everything else, invalid UTF-8 included, is copied.
void append_escaped(std::string_view text, spdlog::memory_buf_t& dest) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto spelled = [&dest](unsigned code) {
    const char out[] = {'\\', 'u', kHex[(code >> 12) & 0xf], kHex[(code >> 8) & 0xf], kHex[(code >> 4) & 0xf],
                        kHex[code & 0xf]};
    dest.append(out, out + sizeof out);
  };
  auto byte = [&text](std::size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u; };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      dest.append(std::string_view("\\n"));
    } else if (c == '\r') {
      dest.append(std::string_view("\\r"));
    } else if (c == '\t') {
      dest.append(std::string_view("\\t"));
    } else if (c < 0x20 || c == 0x7f) {
      spelled(c);
    } else if (c == 0xc2 && byte(i + 1) >= 0x80 && byte(i + 1) <= 0x9f) {
      spelled(byte(++i));
    } else if (c == 0xe2 && byte(i + 1) == 0x80 && (byte(i + 2) == 0xa8 || byte(i + 2) == 0xa9)) {
      spelled(byte(i + 2) == 0xa8 ? 0x2028u : 0x2029u);
      i += 2;
    } else {
      dest.push_back(text[i]);
    }
  }
}

// Formats with `inner`, then spells out the control characters of the line
// (all but its final line end): text from outside the process, in a message
// or in a span's fields, can neither start a line of its own nor put raw
// control bytes into the log.
class EscapingFormatter final : public spdlog::formatter {
 public:
  explicit EscapingFormatter(std::unique_ptr<spdlog::formatter> inner) : inner_(std::move(inner)) {}

  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    spdlog::memory_buf_t line;
    inner_->format(msg, line);
    std::string_view text(line.data(), line.size());
    const std::string_view kEol = spdlog::details::os::default_eol;
    const bool ended = text.ends_with(kEol);
    if (ended) text.remove_suffix(kEol.size());
    append_escaped(text, dest);
    if (ended) dest.append(kEol);
  }

  [[nodiscard]] std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<EscapingFormatter>(inner_->clone());
  }

 private:
  std::unique_ptr<spdlog::formatter> inner_;
};

}  // namespace

std::unique_ptr<spdlog::formatter> escaping_formatter(std::unique_ptr<spdlog::formatter> inner) {
  return std::make_unique<EscapingFormatter>(std::move(inner));
}

void install_console_logger(spdlog::level::level_enum level) {
  auto logger = spdlog::stdout_logger_mt("corvane-console");
  // The entered spans come before the message: "... INFO RPC{...}:get_braid{...}: text".
  logger->set_formatter(escaping_formatter(
      core::trace::span_formatter("%Y-%m-%dT%H:%M:%S.%fZ %5l %&%v", spdlog::pattern_time_type::utc)));
  logger->set_level(level);
  logger->flush_on(spdlog::level::trace);
  spdlog::set_default_logger(std::move(logger));
}

}  // namespace corvane::service::server

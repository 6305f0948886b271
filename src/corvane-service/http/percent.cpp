/*
 * Turns percent-encoded text from a request's path or query into plain text in one pass, giving up
 * on the whole text at the first broken escape.
 */
#include "corvane-service/http/percent.hpp"

#include "corvane-core/text/utf8.hpp"

namespace corvane::service::http {
namespace {

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Refuses a cut-off escape such as "%4" before text[i + 2] could read past the end.
      if (text.size() - i < 3) return std::nullopt;
      const int h = hex_value(text[i + 1]);
      const int l = hex_value(text[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      out.push_back(static_cast<char>(h * 16 + l));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  // Judged on the joined bytes: "%C3%A9" is valid only as a pair.
  if (!core::text::is_utf8(out)) return std::nullopt;
  return out;
}

}  // namespace corvane::service::http

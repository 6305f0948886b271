/*
 * Turns text into a double-quoted debug literal by decoding it one code point at a time and
 * escaping whatever would be ambiguous or unprintable.
 */
#include "corvane-core/text/debug_quote.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "corvane-core/text/code_point.hpp"
#include "corvane-core/text/printable.hpp"

namespace corvane::core::text {

std::string debug_quote(std::string_view text) {
  std::string out;
  append_debug_quote(out, text);
  return out;
}

void append_debug_quote(std::string& out, std::string_view text) {
  // Room for the text and its two quotes; escapes can still make the string grow.
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    auto cp = decode_at(text, i);
    if (!cp) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    const char32_t c = cp->value;
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (is_printable(c)) {
          // Copies the original bytes, so printable non-ASCII text stays readable.
          out.append(text.substr(i, cp->length));
        } else {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        }
    }
    i += cp->length;
  }
  out.push_back('"');
}

}  // namespace corvane::core::text

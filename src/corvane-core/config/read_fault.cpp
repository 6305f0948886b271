#include "corvane-core/config/read_fault.hpp"

#include <fmt/format.h>

namespace corvane::core::config {

namespace {

// The text of line `line` (from 1) without its line break; empty past the end.
std::string_view line_text(std::string_view document, std::size_t line) {
  std::size_t start = 0;
  for (std::size_t n = 1; n < line; ++n) {
    const std::size_t nl = document.find('\n', start);
    if (nl == std::string_view::npos) return {};
    start = nl + 1;
  }
  std::string_view rest = document.substr(start);
  rest = rest.substr(0, rest.find('\n'));
  if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
  return rest;
}

// Blanks up to code point `column` (from 1) of `text`, keeping tabs so the
// caret lines up under the value.
std::string indent_to(std::string_view text, std::size_t column) {
  std::string out;
  std::size_t points = 1;
  for (char ch : text) {
    if (points >= column) break;
    const auto c = static_cast<unsigned char>(ch);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte of the same code point
    out.push_back(ch == '\t' ? '\t' : ' ');
    ++points;
  }
  if (points < column) out.append(column - points, ' ');
  return out;
}

}  // namespace

std::string ReadFault::render(std::string_view document) const {
  if (!place) {
    if (key_path.empty()) return message;
    return fmt::format("{}\nin `{}`", message, key_path);
  }
  const std::string number = std::to_string(place->line);
  const std::string gutter(number.size(), ' ');
  const std::string_view text = line_text(document, place->line);
  std::size_t width = 1;
  if (place->end_line == place->line && place->end_column > place->column) {
    width = place->end_column - place->column;
  }
  return fmt::format("TOML parse error at line {}, column {}\n{} |\n{} | {}\n{} | {}{}\n{}", place->line,
                     place->column, gutter, number, text, gutter, indent_to(text, place->column),
                     std::string(width, '^'), message);
}

}  // namespace corvane::core::config

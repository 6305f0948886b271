#include "corvane-core/entities/base64_fault.hpp"

#include <cstdint>
#include <string>

namespace corvane::core::entities {
namespace {

// The 6-bit value of a standard-alphabet symbol, or -1.
int symbol_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string invalid_symbol(std::string_view what, unsigned char byte, std::size_t offset) {
  return std::string(what) + " " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

}  // namespace

std::string describe_base64_fault(std::string_view text) {
  // Data symbols come first, then at most the '=' fill.
  std::size_t data = 0;
  while (data < text.size() && symbol_value(text[data]) >= 0) ++data;
  std::size_t end = data;
  while (end < text.size() && text[end] == '=') ++end;
  if (end < text.size()) {
    // A foreign character, or a data symbol after the fill: the first
    // character that does not belong where it stands.
    const std::size_t at = end > data ? (symbol_value(text[end]) >= 0 ? data : end) : end;
    return invalid_symbol("Invalid symbol", static_cast<unsigned char>(text[at]), at);
  }
  const std::size_t fill = end - data;
  if (data % 4 == 1) return "Invalid input length.";
  const std::size_t needed = (4 - data % 4) % 4;
  if (fill != needed) return "Invalid padding";
  if (data > 0) {
    const int last = symbol_value(text[data - 1]);
    // Two symbols hold one byte (4 spare bits), three hold two (2 spare bits).
    const int spare_mask = data % 4 == 2 ? 0x0F : data % 4 == 3 ? 0x03 : 0;
    if ((last & spare_mask) != 0) {
      return invalid_symbol("Invalid last symbol", static_cast<unsigned char>(text[data - 1]), data - 1);
    }
  }
  return "Invalid input";
}

}  // namespace corvane::core::entities

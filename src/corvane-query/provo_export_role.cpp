#include "corvane-query/provo_export_role.hpp"

#include <array>
#include <cstdint>

#include "corvane-core/text/escaped_quote.hpp"

namespace corvane::query {

namespace {

struct Range {
  char32_t first;
  char32_t last;
};

// Code points that do not print, in ascending order (see the header).
constexpr std::array kHidden = {
    Range{0x0000, 0x001F},   Range{0x007F, 0x00A0},   Range{0x00AD, 0x00AD},   Range{0x0600, 0x0605},
    Range{0x061C, 0x061C},   Range{0x06DD, 0x06DD},   Range{0x070F, 0x070F},   Range{0x0890, 0x0891},
    Range{0x08E2, 0x08E2},   Range{0x1680, 0x1680},   Range{0x180E, 0x180E},   Range{0x2000, 0x200F},
    Range{0x2028, 0x202F},   Range{0x205F, 0x2064},   Range{0x2066, 0x206F},   Range{0x3000, 0x3000},
    Range{0xE000, 0xF8FF},   Range{0xFDD0, 0xFDEF},   Range{0xFEFF, 0xFEFF},   Range{0xFFF9, 0xFFFB},
    Range{0x110BD, 0x110BD}, Range{0x110CD, 0x110CD}, Range{0x13430, 0x1343F}, Range{0x1BCA0, 0x1BCA3},
    Range{0x1D173, 0x1D17A}, Range{0x40000, 0xDFFFF}, Range{0xE0001, 0xE0001}, Range{0xE0020, 0xE007F},
    Range{0xF0000, 0x10FFFF},
};

}  // namespace

bool role_name_escapes(char32_t c) noexcept {
  if ((c & 0xFFFE) == 0xFFFE) return true;  // the last two code points of a plane
  for (const auto& r : kHidden) {
    if (c < r.first) return false;
    if (c <= r.last) return true;
  }
  return false;
}

std::string quote_role_name(std::string_view name) { return core::text::escaped_quote(name, role_name_escapes); }

std::string provo_role_text(const core::agents::AgentRole& role) {
  if (!role.is_custom()) return "tsmk:" + std::string(role.variant_name());
  return "tsmk:Custom(" + quote_role_name(role.custom_name()) + ")";
}

}  // namespace corvane::query

#include "corvane-core/text/printable.hpp"

#include <algorithm>

#include "corvane-core/text/printable_table.hpp"

namespace corvane::core::text {

bool is_printable(char32_t c) noexcept {
  if (c > 0x10FFFF) return false;
  // The first range that ends at or after c holds c when it starts at or before it.
  const auto& table = detail::kNotPrintable;
  const auto it = std::lower_bound(table.begin(), table.end(), c,
                                    [](const detail::CodeRange& r, char32_t v) { return r.last < v; });
  return it == table.end() || c < it->first;
}

}  // namespace corvane::core::text

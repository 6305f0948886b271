/*
 * Creates share extents under the finite-fraction rule, renders extents as text and supplies the
 * codec's hooks for Partial. Code that builds a share calls partial() and gets an error for a bad
 * fraction. On the codec side, refuse() words the rejection and make() then builds the extent
 * through partial(), so both paths apply the same test.
 */
#include "corvane-core/activities/usage_extent.hpp"

#include <array>
#include <cmath>

#include "corvane-core/encoding/messages.hpp"
#include "corvane-core/encoding/variant_codec.hpp"
#include "corvane-core/text/debug_quote.hpp"

namespace corvane::core::activities {

tl::expected<UsageExtent, error::CorvaneError> UsageExtent::partial(double fraction) {
  // Only NaN and the infinities fail; 1.5 and -1 pass.
  if (!std::isfinite(fraction)) {
    return tl::unexpected(error::CorvaneError::validation("usage extent fraction must be finite, got " +
                                                          encoding::messages::float_text(fraction)));
  }
  UsageExtent e;
  e.value_ = Partial{fraction};
  return e;
}

std::string UsageExtent::debug() const {
  using encoding::messages::float_text;
  struct Visitor {
    std::string operator()(const Full&) const { return "Full"; }
    std::string operator()(const Partial& p) const { return "Partial { fraction: " + float_text(p.fraction) + " }"; }
    std::string operator()(const Bytes& b) const {
      return "Bytes { start: " + std::to_string(b.start) + ", end: " + std::to_string(b.end) + " }";
    }
    std::string operator()(const Subset& s) const {
      return "Subset { description: " + text::debug_quote(s.description) + " }";
    }
  };
  // The visitor needs an overload for every alternative, so adding one to Value without extending
  // it stops compilation.
  return std::visit(Visitor{}, value_);
}

std::ostream& operator<<(std::ostream& os, const UsageExtent& extent) { return os << extent.debug(); }

}  // namespace corvane::core::activities

namespace corvane::core::encoding {

using activities::UsageExtent;

std::string Variant<UsageExtent>::refuse(const UsageExtent::Partial& p) {
  // Empty text means the fraction is accepted.
  if (std::isfinite(p.fraction)) return {};
  return messages::invalid_value(messages::found_float(p.fraction), "a finite fraction");
}

// Dereferences the result unchecked, so refuse() must have accepted the fraction first.
UsageExtent Variant<UsageExtent>::make(UsageExtent::Partial&& p) { return *UsageExtent::partial(p.fraction); }

template struct VariantCodec<UsageExtent>;

}  // namespace corvane::core::encoding

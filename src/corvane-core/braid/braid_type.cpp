/*
 * Turns a braid type into diagnostic text by visiting its variant, and holds the single explicit
 * instantiation of its codec.
 */
#include "corvane-core/braid/braid_type.hpp"

#include <fmt/format.h>

#include "corvane-core/braid/debug_text.hpp"
#include "corvane-core/encoding/variant_codec.hpp"
#include "corvane-core/text/debug_quote.hpp"

namespace corvane::core::braid {

std::string debug_text(const BraidType& t) {
  // std::visit needs an overload for every alternative, so a variant added to BraidType does not
  // compile until its text is written here.
  struct Visit {
    std::string operator()(const BraidType::Entity&) const { return "Entity"; }
    std::string operator()(const BraidType::Activity&) const { return "Activity"; }
    std::string operator()(const BraidType::Agent&) const { return "Agent"; }
    std::string operator()(const BraidType::Collection& v) const {
      // Doubled braces print as single ones, so a count of 3 starts "Collection { member_count:
      // 3".
      return fmt::format("Collection {{ member_count: {}, summary_type: {} }}", v.member_count,
                         debug_text(v.summary_type));
    }
    std::string operator()(const BraidType::Delegation& v) const {
      return fmt::format("Delegation {{ delegate: {}, on_behalf_of: {} }}", debug_text(v.delegate),
                         debug_text(v.on_behalf_of));
    }
    std::string operator()(const BraidType::Slice& v) const {
      return fmt::format("Slice {{ slice_mode: {}, origin_tholk: {} }}", text::debug_quote(v.slice_mode),
                         text::debug_quote(v.origin_tholk));
    }
  };
  return std::visit(Visit{}, t.value);
}

}  // namespace corvane::core::braid

// Pairs with the header's extern template declaration, which keeps other sources from
// instantiating the codec themselves.
template struct corvane::core::encoding::VariantCodec<corvane::core::braid::BraidType>;

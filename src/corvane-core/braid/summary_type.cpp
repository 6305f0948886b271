/*
 * Renders a summary type as diagnostic text by dispatching on the variant it holds, and gives the
 * one instantiation of its codec that the header announces.
 */
#include "corvane-core/braid/summary_type.hpp"

#include <fmt/format.h>

#include "corvane-core/braid/debug_text.hpp"
#include "corvane-core/encoding/variant_codec.hpp"
#include "corvane-core/text/debug_quote.hpp"

namespace corvane::core::braid {

std::string debug_text(const SummaryType& s) {
  // std::visit needs an overload for each alternative, so adding a variant without one here fails
  // to compile.
  struct Visit {
    std::string operator()(const SummaryType::Session& v) const {
      return fmt::format("Session {{ session_id: {} }}", text::debug_quote(v.session_id));
    }
    std::string operator()(const SummaryType::Temporal& v) const {
      return fmt::format("Temporal {{ start: {}, end: {} }}", v.start.nanos, v.end.nanos);
    }
    std::string operator()(const SummaryType::ActivityGroup& v) const {
      return fmt::format("ActivityGroup {{ activity_type: {} }}", text::debug_quote(v.activity_type));
    }
    std::string operator()(const SummaryType::AgentContributions& v) const {
      // The agent goes through its own debug_text overload, while free texts are quoted.
      return fmt::format("AgentContributions {{ agent: {} }}", debug_text(v.agent));
    }
    std::string operator()(const SummaryType::Custom& v) const {
      return fmt::format("Custom {{ criteria: {} }}", text::debug_quote(v.criteria));
    }
  };
  return std::visit(Visit{}, s.value);
}

}  // namespace corvane::core::braid

// Pairs with the extern template declaration in the header; without it, users of the codec would
// not link.
template struct corvane::core::encoding::VariantCodec<corvane::core::braid::SummaryType>;

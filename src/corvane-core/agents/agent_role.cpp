/*
 * Renders an agent role as display or diagnostic text and instantiates its codec. Streaming writes
 * the display form, unlike EntityRole, which streams its debug form.
 */
#include "corvane-core/agents/agent_role.hpp"

#include "corvane-core/text/debug_quote.hpp"
#include "corvane-core/encoding/variant_codec.hpp"

namespace corvane::core::agents {

std::string AgentRole::display() const {
  return is_custom() ? custom_name_ : std::string(variant_name());
}

std::string AgentRole::debug() const {
  // The wrapper and quotes mark a custom name that display() would show bare.
  return is_custom() ? "Custom(" + text::debug_quote(custom_name_) + ")" : std::string(variant_name());
}

std::ostream& operator<<(std::ostream& os, const AgentRole& role) { return os << role.display(); }

}  // namespace corvane::core::agents

template struct corvane::core::encoding::VariantCodec<corvane::core::agents::AgentRole>;

#include "corvane-core/agents/agent_association.hpp"

#include "corvane-core/text/debug_quote.hpp"

namespace corvane::core::agents {

std::ostream& operator<<(std::ostream& os, const AgentAssociation& a) {
  os << "AgentAssociation { agent: " << a.agent.debug() << ", role: " << a.role.debug() << ", on_behalf_of: ";
  if (a.on_behalf_of) {
    os << "Some(" << a.on_behalf_of->debug() << ")";
  } else {
    os << "None";
  }
  os << ", had_plan: ";
  if (a.had_plan) {
    os << "Some(" << text::debug_quote(*a.had_plan) << ")";
  } else {
    os << "None";
  }
  return os << " }";
}

}  // namespace corvane::core::agents

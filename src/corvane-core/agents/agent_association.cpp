/*
 * Streams an agent association as diagnostic text through the shared encoding::debug_record.
 */
#include "corvane-core/agents/agent_association.hpp"

#include "corvane-core/encoding/debug_record.hpp"

namespace corvane::core::agents {

std::ostream& operator<<(std::ostream& os, const AgentAssociation& a) { return encoding::debug_record(os, a); }

}  // namespace corvane::core::agents

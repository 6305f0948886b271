#pragma once

#include <string>

#include "corvane-core/agents/agent_role.hpp"

namespace corvane::query {

// The text of an association's "prov:hadRole": "tsmk:" and the role's debug
// text, the variant name ("tsmk:Creator") or, for a custom role,
// Custom("name") with the name quoted by text::debug_quote, so that nothing
// in it is invisible or moves the text around.
[[nodiscard]] std::string provo_role_text(const core::agents::AgentRole& role);

}  // namespace corvane::query

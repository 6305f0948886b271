#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "corvane-core/agents/agent_role.hpp"
#include "corvane-core/agents/did.hpp"
#include "corvane-core/encoding/record.hpp"

namespace corvane::core::agents {

// One agent's part in an activity.
struct AgentAssociation {
  Did agent;
  AgentRole role;
  std::optional<Did> on_behalf_of;  // the agent on whose behalf it acted
  std::optional<std::string> had_plan;  // the plan it followed, free text

  AgentAssociation() = default;
  AgentAssociation(Did agent_did, AgentRole agent_role) : agent(std::move(agent_did)), role(std::move(agent_role)) {}

  // Sets on_behalf_of, replacing any earlier one.
  [[nodiscard]] AgentAssociation with_on_behalf_of(Did principal) && {
    on_behalf_of = std::move(principal);
    return std::move(*this);
  }
  [[nodiscard]] AgentAssociation with_on_behalf_of(Did principal) const& {
    AgentAssociation copy = *this;
    return std::move(copy).with_on_behalf_of(std::move(principal));
  }

  friend bool operator==(const AgentAssociation&, const AgentAssociation&) = default;
};

// AgentAssociation { agent: Did("…"), role: …, on_behalf_of: …, had_plan: … }
std::ostream& operator<<(std::ostream& os, const AgentAssociation& a);

}  // namespace corvane::core::agents

// The two optional fields also fall back to absent when an array ends early.
template <>
struct corvane::core::encoding::Record<corvane::core::agents::AgentAssociation> {
  using A = corvane::core::agents::AgentAssociation;
  static constexpr std::string_view name = "AgentAssociation";
  static constexpr auto fields = std::make_tuple(field("agent", &A::agent), field("role", &A::role),
                                                 field("on_behalf_of", &A::on_behalf_of).with_default(),
                                                 field("had_plan", &A::had_plan).with_default());
};

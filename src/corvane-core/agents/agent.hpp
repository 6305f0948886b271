#pragma once

#include <optional>
#include <string>

#include "corvane-core/agents/agent_type.hpp"
#include "corvane-core/agents/did.hpp"
#include "corvane-core/encoding/record.hpp"

namespace corvane::core::agents {

// A description of an agent: its identifier, its kind and a display name.
struct Agent {
  Did id;
  AgentType agent_type;
  std::optional<std::string> name;

  friend bool operator==(const Agent&, const Agent&) = default;
};

}  // namespace corvane::core::agents

template <>
struct corvane::core::encoding::Record<corvane::core::agents::Agent> {
  using A = corvane::core::agents::Agent;
  static constexpr std::string_view name = "Agent";
  static constexpr auto fields =
      std::make_tuple(field("id", &A::id), field("agent_type", &A::agent_type), field("name", &A::name));
};

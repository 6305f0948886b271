#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "corvane-core/agents/agent_role.hpp"
#include "corvane-core/agents/did.hpp"
#include "corvane-core/encoding/json_value.hpp"
#include "corvane-core/encoding/record.hpp"
#include "corvane-core/types/content_hash.hpp"
#include "corvane-core/types/timestamp.hpp"

namespace corvane::core::contributions {

// The MIME type of a contribution that names none.
[[nodiscard]] std::string default_mime_type();

// An agent's report that it contributed a piece of content. It arrives as
// JSON parameters and is only ever read from a parsed JSON value
// (encoding::from_json_value); nothing in it is checked for form or
// plausibility.
struct ContributionRecord {
  agents::Did agent;
  agents::AgentRole role;
  types::ContentHash content_hash;
  std::string mime_type = default_mime_type();
  std::uint64_t size = 0;
  types::Timestamp timestamp;  // 0: no time given
  std::optional<std::string> description;
  std::optional<std::string> source_ambrel;  // the service that reported it
  std::optional<std::string> session_id;
  encoding::JsonMap domain;  // free domain attributes

  friend bool operator==(const ContributionRecord&, const ContributionRecord&) = default;
};

}  // namespace corvane::core::contributions

// The optional texts have no default: an array must hold their elements
// (null for absent), so it has 9 or 10 elements.
template <>
struct corvane::core::encoding::Record<corvane::core::contributions::ContributionRecord> {
  using C = corvane::core::contributions::ContributionRecord;
  static constexpr std::string_view name = "ContributionRecord";
  static constexpr auto fields = std::make_tuple(
      field("agent", &C::agent), field("role", &C::role), field("content_hash", &C::content_hash),
      field("mime_type", &C::mime_type).with_default(&corvane::core::contributions::default_mime_type),
      field("size", &C::size).with_default(), field("timestamp", &C::timestamp).with_default(),
      field("description", &C::description), field("source_ambrel", &C::source_ambrel),
      field("session_id", &C::session_id), field("domain", &C::domain).with_default());
};

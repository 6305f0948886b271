#pragma once

#include <optional>
#include <string>

#include "corvane-core/agents/did.hpp"
#include "corvane-core/encoding/record.hpp"
#include "corvane-core/types/content_hash.hpp"
#include "corvane-core/types/timestamp.hpp"

namespace corvane::core::witness {

// One operation of a dehydrated session, as a session-graph peer reports it.
// Only ever read from a parsed JSON value (the parameters of
// "contribution.record_dehydration"). `timestamp` defaults to 0 in both JSON
// forms; `description` may be left out of an object but needs its array
// element (which may be null).
struct SessionOperation {
  std::string op_type;
  types::ContentHash content_hash;
  agents::Did agent;
  types::Timestamp timestamp;
  std::optional<std::string> description;

  friend bool operator==(const SessionOperation&, const SessionOperation&) = default;
};

}  // namespace corvane::core::witness

template <>
struct corvane::core::encoding::Record<corvane::core::witness::SessionOperation> {
  using T = corvane::core::witness::SessionOperation;
  static constexpr std::string_view name = "SessionOperation";
  static constexpr auto fields =
      std::make_tuple(field("op_type", &T::op_type), field("content_hash", &T::content_hash),
                      field("agent", &T::agent), field("timestamp", &T::timestamp).with_default(),
                      field("description", &T::description));
};

#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "corvane-core/activities/activity_type.hpp"
#include "corvane-core/agents/did.hpp"
#include "corvane-core/encoding/json_value.hpp"
#include "corvane-core/encoding/record.hpp"
#include "corvane-core/types/content_hash.hpp"
#include "corvane-core/types/timestamp.hpp"

namespace corvane::compression {

// Free metadata of a session or a vertex. JSON values have no compact form
// of their own, so in the compact shape only an empty map reads back.
using SessionMetadata = core::encoding::JsonMap;

// One piece of content produced in a session: its hash, MIME type and size,
// the agent and kind of activity that made it, when, the vertices it derives
// from, and whether it was committed (kept) or only exploratory.
//
// Nothing is checked: `parents` may repeat and may name identifiers that are
// not vertices of the session, and the hash is kept in whatever form it came.
struct SessionVertex {
  std::string id;
  core::types::ContentHash data_hash;
  std::string mime_type;
  std::uint64_t size = 0;
  std::vector<std::string> parents;  // in the order given
  core::types::Timestamp timestamp;
  core::agents::Did agent;
  core::activities::ActivityType activity_type;
  bool committed = false;
  SessionMetadata metadata;

  // For readers, which fill every field.
  SessionVertex() = default;
  // A new vertex recorded now: size 0, no parents, activity Creation, not
  // committed, no metadata. The hash text is taken unchanged.
  SessionVertex(std::string vertex_id, std::string hash, std::string mime, core::agents::Did by);

  // Appends a parent identifier.
  [[nodiscard]] SessionVertex with_parent(std::string parent) && {
    parents.push_back(std::move(parent));
    return std::move(*this);
  }
  // Replaces the activity type.
  [[nodiscard]] SessionVertex with_activity_type(core::activities::ActivityType type) && {
    activity_type = std::move(type);
    return std::move(*this);
  }

  friend bool operator==(const SessionVertex&, const SessionVertex&) = default;
};

// SessionVertex { id: "…", data_hash: ContentHash("…"), …, metadata: {…} }
std::ostream& operator<<(std::ostream& os, const SessionVertex& v);

// Debug text of a metadata map: {"key": <compact JSON>, …} in key order.
void write_debug(std::ostream& os, const SessionMetadata& metadata);

}  // namespace corvane::compression

// Every field but "metadata" is required, "parents" too when empty; an
// array may leave out only the last value.
template <>
struct corvane::core::encoding::Record<corvane::compression::SessionVertex> {
  using V = corvane::compression::SessionVertex;
  static constexpr std::string_view name = "SessionVertex";
  static constexpr auto fields = std::make_tuple(
      field("id", &V::id), field("data_hash", &V::data_hash), field("mime_type", &V::mime_type),
      field("size", &V::size), field("parents", &V::parents), field("timestamp", &V::timestamp),
      field("agent", &V::agent), field("activity_type", &V::activity_type), field("committed", &V::committed),
      field("metadata", &V::metadata).with_default());
};

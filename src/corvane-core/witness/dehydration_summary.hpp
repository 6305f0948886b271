#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corvane-core/agents/did.hpp"
#include "corvane-core/encoding/decode_error.hpp"
#include "corvane-core/encoding/record.hpp"
#include "corvane-core/types/content_hash.hpp"
#include "corvane-core/types/timestamp.hpp"
#include "corvane-core/witness/session_operation.hpp"
#include "corvane-core/witness/witness.hpp"

namespace corvane::core::witness {

// What a session-graph peer sends when it dehydrates a recorded session.
// Only ever read from a parsed JSON value (the parameters of
// "contribution.record_dehydration"), object or array form. Required:
// source_ambrel, session_id, merkle_root, vertex_count and agents; the
// counts, lists and times default to zero or empty; `niche` and
// `compression_ratio` may be left out of an object but need their array
// elements (which may be null).
struct DehydrationSummary {
  std::string source_ambrel;
  std::string session_id;
  types::ContentHash merkle_root;
  std::uint64_t vertex_count = 0;
  std::uint64_t branch_count = 0;
  std::vector<agents::Did> agents;
  std::vector<Witness> witnesses;
  std::vector<SessionOperation> operations;
  types::Timestamp session_start;
  types::Timestamp dehydrated_at;
  std::vector<types::ContentHash> frontier;
  std::optional<std::string> niche;
  std::optional<double> compression_ratio;

  friend bool operator==(const DehydrationSummary&, const DehydrationSummary&) = default;
};

// Reads a summary, or one operation, from a parsed JSON value; messages carry
// no position.
[[nodiscard]] encoding::Decoded<DehydrationSummary> read_dehydration_summary(const nlohmann::json& value);
[[nodiscard]] encoding::Decoded<SessionOperation> read_session_operation(const nlohmann::json& value);

}  // namespace corvane::core::witness

template <>
struct corvane::core::encoding::Record<corvane::core::witness::DehydrationSummary> {
  using T = corvane::core::witness::DehydrationSummary;
  static constexpr std::string_view name = "DehydrationSummary";
  static constexpr auto fields = std::make_tuple(
      field("source_ambrel", &T::source_ambrel), field("session_id", &T::session_id),
      field("merkle_root", &T::merkle_root), field("vertex_count", &T::vertex_count),
      field("branch_count", &T::branch_count).with_default(), field("agents", &T::agents),
      field("witnesses", &T::witnesses).with_default(), field("operations", &T::operations).with_default(),
      field("session_start", &T::session_start).with_default(),
      field("dehydrated_at", &T::dehydrated_at).with_default(), field("frontier", &T::frontier).with_default(),
      field("niche", &T::niche), field("compression_ratio", &T::compression_ratio));
};

#pragma once

// The params records of "contribution.record_provenance", declared on the
// record framework: an object by exact member names (others skipped) or an
// array by position.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvane-core/encoding/record.hpp"

namespace corvane::service::jsonrpc {

// One vertex of another service's session graph. Every member may be left
// out; "agent" null means no agent.
struct ProvenanceVertexRef {
  std::string session_id;
  std::string vertex_id;
  std::string event_type;
  std::optional<std::string> agent;
  std::uint64_t timestamp = 0;
};

// The reporting service and its vertices; "agent_count" is only echoed.
struct RecordProvenanceRequest {
  std::string source_ambrel;
  std::vector<ProvenanceVertexRef> vertices;
  std::uint64_t agent_count = 0;
};

}  // namespace corvane::service::jsonrpc

template <>
struct corvane::core::encoding::Record<corvane::service::jsonrpc::ProvenanceVertexRef> {
  using T = corvane::service::jsonrpc::ProvenanceVertexRef;
  static constexpr std::string_view name = "ProvenanceVertexRef";
  static constexpr auto fields =
      std::make_tuple(field("session_id", &T::session_id).with_default(),
                      field("vertex_id", &T::vertex_id).with_default(),
                      field("event_type", &T::event_type).with_default(), field("agent", &T::agent).with_default(),
                      field("timestamp", &T::timestamp).with_default());
};

template <>
struct corvane::core::encoding::Record<corvane::service::jsonrpc::RecordProvenanceRequest> {
  using T = corvane::service::jsonrpc::RecordProvenanceRequest;
  static constexpr std::string_view name = "RecordProvenanceRequest";
  static constexpr auto fields =
      std::make_tuple(field("source_ambrel", &T::source_ambrel), field("vertices", &T::vertices).with_default(),
                      field("agent_count", &T::agent_count).with_default());
};

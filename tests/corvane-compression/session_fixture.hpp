/*
 * Expands brief brace lists into complete Session values. Each entry becomes a VertexSpec,
 * make_vertex fills in a full vertex from it, and make_session appends them in list order. All
 * times are constants, so tests can compare exact results.
 */
#pragma once

// Small sessions for the tests: vertices by identifier and parents, with the
// rest filled in predictably.

#include <initializer_list>
#include <string>
#include <vector>

#include "corvane-compression/session.hpp"

namespace corvane::compression::testing {

struct VertexSpec {
  // Left implicit so that {"b", {"a"}} converts to a spec inside a brace list.
  VertexSpec(std::string id_, std::vector<std::string> parents_ = {}, bool committed_ = true,
             std::string agent_ = "did:key:alice", std::string hash_ = {}, std::uint64_t timestamp_ = 0)
      : id(std::move(id_)),
        parents(std::move(parents_)),
        committed(committed_),
        agent(std::move(agent_)),
        hash(std::move(hash_)),
        timestamp(timestamp_) {}

  std::string id;
  std::vector<std::string> parents;
  bool committed;
  std::string agent;
  std::string hash;  // "sha256:" + id when empty
  std::uint64_t timestamp;
};

inline SessionVertex make_vertex(const VertexSpec& s) {
  SessionVertex v;
  v.id = s.id;
  // An empty hash for id "a" gives "sha256:a", so vertices with different ids get different hashes
  // unless a test sets them.
  v.data_hash = core::types::ContentHash(s.hash.empty() ? "sha256:" + s.id : s.hash);
  v.mime_type = "text/plain";
  v.size = 10;
  v.parents = s.parents;
  v.timestamp = core::types::Timestamp(s.timestamp);
  v.agent = core::agents::Did(s.agent);
  v.committed = s.committed;
  return v;
}

inline Session make_session(std::initializer_list<VertexSpec> specs, SessionOutcome outcome = SessionOutcome::Committed,
                            CompressionHint hint = CompressionHint::Auto) {
  // ended_at and compute_units keep their defaults; tests set them afterwards.
  Session s;
  s.id = "s1";
  s.started_at = core::types::Timestamp(1000);
  s.outcome = outcome;
  s.compression_hint = hint;
  for (const auto& spec : specs) s.add_vertex(make_vertex(spec));
  return s;
}

// a; b and c from a; d from b and c.
inline Session diamond() { return make_session({{"a", {}}, {"b", {"a"}}, {"c", {"a"}}, {"d", {"b", "c"}}}); }

// Keeps the order of the pointers, none of which may be null.
inline std::vector<std::string> ids(const std::vector<const SessionVertex*>& vs) {
  std::vector<std::string> out;
  for (const auto* v : vs) out.push_back(v->id);
  return out;
}

}  // namespace corvane::compression::testing

/*
 * Creates and ends sessions and computes their measures from the recorded vertices. Tips, outputs,
 * branch count and depth each build a new SessionGraph per call, so asking for several repeats
 * that work. Roots, committed vertices, contributors and time span scan the vertices without a
 * graph. DepthWalk keeps one graph and one memo across its calls.
 */
#include "corvane-compression/session.hpp"

#include <algorithm>
#include <unordered_set>

#include "corvane-core/braid/debug_text.hpp"
#include "corvane-core/text/debug_quote.hpp"

namespace corvane::compression {

Session::Session(std::string session_id)
    : id(std::move(session_id)),
      started_at(core::types::current_timestamp_nanos()),
      outcome(SessionOutcome::InProgress),
      compression_hint(CompressionHint::Auto) {}

// A second call replaces both the outcome and the end time.
void Session::finalize(SessionOutcome final_outcome) {
  outcome = final_outcome;
  ended_at = core::types::Timestamp(core::types::current_timestamp_nanos());
}

// The pointers refer into the vertices vector, so adding a vertex may invalidate them; the same
// holds for roots() and committed_vertices().
std::vector<const SessionVertex*> Session::tips() const {
  SessionGraph graph(*this);
  const auto tip_positions = graph.tips();  // drawing on nothing: never refused
  std::vector<const SessionVertex*> out;
  for (std::size_t i : *tip_positions) out.push_back(&vertices[i]);
  return out;
}

std::vector<const SessionVertex*> Session::roots() const {
  std::vector<const SessionVertex*> out;
  for (const auto& v : vertices) {
    if (v.parents.empty()) out.push_back(&v);
  }
  return out;
}

std::vector<const SessionVertex*> Session::committed_vertices() const {
  std::vector<const SessionVertex*> out;
  for (const auto& v : vertices) {
    if (v.committed) out.push_back(&v);
  }
  return out;
}

// A committed vertex named as parent by an uncommitted one is no tip, so its hash is left out.
std::vector<core::types::ContentHash> Session::unique_outputs() const {
  SessionGraph graph(*this);
  const auto tip_positions = graph.tips();  // drawing on nothing: never refused
  std::vector<core::types::ContentHash> out;
  for (std::size_t i : *tip_positions) {
    if (vertices[i].committed) out.push_back(vertices[i].data_hash);
  }
  return out;
}

// True also without any committed tip; two committed tips with equal hashes give false, since
// duplicates are counted.
bool Session::has_single_outcome() const { return unique_outputs().size() < 2; }

std::vector<core::agents::Did> Session::contributors() const {
  std::unordered_set<std::string_view> seen;
  std::vector<core::agents::Did> out;
  for (const auto& v : vertices) {
    // insert() reports true only for an agent not seen before, so agents A, B, A give A, B.
    if (seen.insert(v.agent.view()).second) out.push_back(v.agent);
  }
  return out;
}

std::uint64_t Session::temporal_span() const {
  // Guards the dereferences below: on an empty session minmax_element returns end iterators.
  if (vertices.size() < 2) return 0;
  const auto [lo, hi] = std::minmax_element(vertices.begin(), vertices.end(), [](const auto& a, const auto& b) {
    return a.timestamp < b.timestamp;
  });
  return hi->timestamp.nanos - lo->timestamp.nanos;
}

std::size_t Session::branch_count() const { return SessionGraph(*this).branch_count(); }

std::size_t Session::max_depth() const {
  SessionGraph graph(*this);
  return *graph.max_depth(*graph.tips());
}

// The memo has one slot per vertex, all starting as unknown, and is sized once here.
DepthWalk::DepthWalk(const Session& session)
    : session_(session), graph_(session), memo_(session.vertices.size(), SessionGraph::kUnknown) {}

std::size_t DepthWalk::depth_of(const SessionVertex& vertex) {
  // The index comes from the vertex's address, so it must be the element inside the session's
  // vector; an equal copy would give a meaningless position.
  return *graph_.depth_of(static_cast<std::size_t>(&vertex - session_.vertices.data()), memo_);
}

std::ostream& operator<<(std::ostream& os, const Session& s) {
  os << "Session { id: " << core::text::debug_quote(s.id) << ", vertices: [";
  for (std::size_t i = 0; i < s.vertices.size(); ++i) os << (i ? ", " : "") << s.vertices[i];
  os << "], started_at: " << s.started_at.nanos << ", ended_at: ";
  if (s.ended_at) {
    os << "Some(" << s.ended_at->nanos << ")";
  } else {
    os << "None";
  }
  os << ", outcome: " << s.outcome << ", compression_hint: " << s.compression_hint
     << ", compute_units: " << core::encoding::messages::float_text(s.compute_units) << ", metadata: ";
  write_debug(os, s.metadata);
  return os << " }";
}

}  // namespace corvane::compression

#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "corvane-compression/compression_hint.hpp"
#include "corvane-compression/session_graph.hpp"
#include "corvane-compression/session_outcome.hpp"
#include "corvane-compression/session_vertex.hpp"
#include "corvane-core/encoding/record.hpp"

namespace corvane::compression {

// A recorded session of work handed in for compression: the graph of every
// piece of content produced in it, how it ended, how its producer wants it
// compressed, the compute it consumed and free metadata. Input only: the
// service measures and compresses sessions and never stores one.
//
// The vertices keep their recording order, which the measures below follow.
// Vertex identifiers are expected to be unique and the parent references to
// form no cycle; neither is checked. Where a lookup by identifier meets a
// repeated identifier the later vertex wins, and a cycle is walked like any
// other graph (see DepthWalk).
//
// The measures only read the session. The *parent set* is every text that
// occurs in any vertex's `parents`, committed or not. They draw on no
// allowance: a compression measures its session through the analyzer,
// which draws on the memory of the work it does.
struct Session {
  std::string id;
  std::vector<SessionVertex> vertices;  // recording order
  core::types::Timestamp started_at;
  std::optional<core::types::Timestamp> ended_at;  // absent while it runs
  SessionOutcome outcome = SessionOutcome::Committed;
  CompressionHint compression_hint = CompressionHint::Auto;
  double compute_units = 0.0;
  SessionMetadata metadata;

  // For readers, which fill every field.
  Session() = default;
  // A session starting now: in progress, hint Auto, no compute units, no
  // vertices, no metadata.
  explicit Session(std::string session_id);

  void add_vertex(SessionVertex vertex) { vertices.push_back(std::move(vertex)); }
  // Ends the session now with the given outcome.
  void finalize(SessionOutcome final_outcome);

  // Vertices whose identifier is not in the parent set, in session order
  // (a vertex naming itself as a parent is no tip).
  [[nodiscard]] std::vector<const SessionVertex*> tips() const;
  // Vertices without parents, in session order (parents outside the session
  // still count as parents).
  [[nodiscard]] std::vector<const SessionVertex*> roots() const;
  [[nodiscard]] std::vector<const SessionVertex*> committed_vertices() const;
  // The hashes of the committed tips, in session order; equal hashes are
  // kept apart.
  [[nodiscard]] std::vector<core::types::ContentHash> unique_outputs() const;
  // Fewer than two unique outputs.
  [[nodiscard]] bool has_single_outcome() const;
  // The distinct agents of all vertices, committed or not, in the order in
  // which they first appear.
  [[nodiscard]] std::vector<core::agents::Did> contributors() const;
  // Latest minus earliest vertex timestamp; 0 for fewer than two vertices.
  [[nodiscard]] std::uint64_t temporal_span() const;
  // How many texts occur two or more times across all parent lists together
  // (a parent listed twice by one vertex counts twice); the text need not be
  // a vertex of the session.
  [[nodiscard]] std::size_t branch_count() const;
  // The largest depth among the tips (DepthWalk); 0 without tips.
  [[nodiscard]] std::size_t max_depth() const;

  friend bool operator==(const Session&, const Session&) = default;
};

// Session { id: "…", vertices: [SessionVertex { … }, …], …, metadata: {…} }
std::ostream& operator<<(std::ostream& os, const Session& s);

// Depths of a session's vertices, memoised by identifier for one walk.
//
// The depth of a vertex is 0 without parents, otherwise 1 plus the largest
// depth of its parents found in the session (a parent not found counts 0).
// The walk keeps its own stack, so a chain of any length is walked without
// recursion; a parent reached again while its own depth is still being
// worked out (a cycle) counts 0, as if it were not found, and only the
// vertices whose depth is finished are memoised. A repeated identifier
// resolves to the later vertex, and the memo is keyed by identifier, so the
// first depth worked out under an identifier is the one every vertex of
// that identifier answers afterwards.
//
// REQUIRES: the session outlives the walk and is not changed during it;
// depth_of is given vertices of that session.
class DepthWalk {
 public:
  explicit DepthWalk(const Session& session);

  [[nodiscard]] std::size_t depth_of(const SessionVertex& vertex);

 private:
  const Session& session_;
  SessionGraph graph_;
  std::vector<std::size_t> memo_;
};

}  // namespace corvane::compression

// Required: "id", "vertices", "started_at", "outcome", "compression_hint" and
// "compute_units" (any number). "ended_at" may be absent or null;
// "metadata" may be absent. An array must hold every value but the last.
template <>
struct corvane::core::encoding::Record<corvane::compression::Session> {
  using S = corvane::compression::Session;
  static constexpr std::string_view name = "Session";
  static constexpr auto fields = std::make_tuple(
      field("id", &S::id), field("vertices", &S::vertices), field("started_at", &S::started_at),
      field("ended_at", &S::ended_at), field("outcome", &S::outcome),
      field("compression_hint", &S::compression_hint), field("compute_units", &S::compute_units),
      field("metadata", &S::metadata).with_default());
};

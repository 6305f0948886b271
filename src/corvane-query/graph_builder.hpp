#pragma once

#include <cstdint>

#include "corvane-core/braid/braid.hpp"
#include "corvane-core/entities/entity_reference.hpp"
#include "corvane-core/memory/allowance.hpp"
#include "corvane-query/provenance_graph.hpp"
#include "corvane-query/query_error.hpp"
#include "corvane-store/braid_store.hpp"

namespace corvane::query {

// The settings of a provenance walk: the deepest generation whose braid is
// fetched (the start is generation 0) and whether generating activities and
// generation edges are gathered. Immutable; one builder may run any number
// of walks at once.
struct ProvenanceGraphBuilder {
  std::uint32_t max_depth = 10;
  bool include_activities = true;

  // Walks the derived-from references backwards from `start`, depth-first
  // and pre-order (a braid is recorded before its parents are walked,
  // parents in list order), looking each content hash up once with the
  // store's get_by_hash (through lend_by_hash, which answers the same braid
  // and lets the graph copy it once). A start that names no hash (ById, External without
  // one) gives a graph with only its root. The depth limit and a hash reached
  // twice only set the graph's flags; a store failure ends the walk with
  // Store and no graph. The walk keeps its own stack, so a long chain never
  // deepens the call stack.
  //
  // Before it adds a braid, an activity, an edge or a missing hash to the
  // graph or its own bookkeeping, the walk takes from `allowance` what that
  // will hold (braids and activities as owning their texts); each lookup
  // draws on it too, for what the store makes to lend. A refused take, the
  // walk's or a lookup's, ends the walk with QueryError::budget_spent() and
  // no graph. What the graph holds stays taken; the walk's stack and
  // visited set are given back when it ends.
  [[nodiscard]] QueryResult<ProvenanceGraph> build(store::BraidStore& store, core::entities::EntityReference start,
                                                   core::memory::Allowance& allowance) const;
  // The same, what the graph holds staying in `share` (for a caller that
  // drops the graph once it has made something of it).
  [[nodiscard]] QueryResult<ProvenanceGraph> build(store::BraidStore& store, core::entities::EntityReference start,
                                                   core::memory::Taken& share) const;

  // The same walk from a braid already read: the root is `root` itself
  // (started by its content hash), never looked up again, so what is
  // answered about the root is what the caller holds; its ancestors are
  // looked up as build does; what the graph holds stays in `share`.
  [[nodiscard]] QueryResult<ProvenanceGraph> build_from(store::BraidStore& store, const core::braid::Braid& root,
                                                        core::memory::Taken& share) const;

 private:
  [[nodiscard]] QueryResult<ProvenanceGraph> walk(store::BraidStore& store, core::entities::EntityReference start,
                                                  const core::braid::Braid* root, core::memory::Taken& share) const;
};

}  // namespace corvane::query

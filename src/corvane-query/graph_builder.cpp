#include "corvane-query/graph_builder.hpp"

#include <unordered_set>
#include <vector>

#include "corvane-factory/reference_hash.hpp"

namespace corvane::query {

using core::types::ContentHash;

QueryResult<ProvenanceGraph> ProvenanceGraphBuilder::build(store::BraidStore& store,
                                                           core::entities::EntityReference start) const {
  return walk(store, std::move(start), nullptr);
}

QueryResult<ProvenanceGraph> ProvenanceGraphBuilder::build_from(store::BraidStore& store,
                                                                const core::braid::Braid& root) const {
  return walk(store, core::entities::EntityReference::by_hash(root.data_hash), &root);
}

// `root`, when given, stands for the store's braid of the start's hash.
QueryResult<ProvenanceGraph> ProvenanceGraphBuilder::walk(store::BraidStore& store,
                                                          core::entities::EntityReference start,
                                                          const core::braid::Braid* root) const {
  ProvenanceGraph graph;
  graph.root = std::move(start);
  const ContentHash* start_hash = factory::reference_content_hash(graph.root);
  if (start_hash == nullptr) return graph;

  // Hashes still to walk, the next on top, each with its generation. A
  // braid's parents are pushed in reverse list order, so they come off in
  // list order and each one's whole ancestry is walked before its next
  // sibling: exactly the order of a recursive pre-order walk, with the limit
  // and visited tests made when a hash is reached. Generations are counted
  // in 64 bits so the one after max_depth cannot wrap around.
  //
  // A pending hash points into the graph itself (the root, or a reference of
  // a braid already in `entities`): map nodes never move, so the pointers
  // stay valid while the walk adds braids.
  struct Pending {
    const ContentHash* hash;
    std::uint64_t generation;
  };
  std::vector<Pending> stack{{start_hash, 0}};
  // The visited set is the keys of `entities` (hashes whose braid was
  // fetched) together with the hashes the store had no braid for.
  std::unordered_set<std::string> missing;
  std::vector<const ContentHash*> parents;

  while (!stack.empty()) {
    const Pending next = stack.back();
    stack.pop_back();
    if (next.generation > max_depth) {
      graph.truncated = true;
      continue;
    }
    const std::string& key = next.hash->str();
    if (graph.entities.contains(key) || (!missing.empty() && missing.contains(key))) {
      graph.has_cycles = true;
      continue;
    }
    const auto generation = static_cast<std::uint32_t>(next.generation);  // <= max_depth
    if (generation > graph.depth) graph.depth = generation;

    // The graph's copy is made once, straight from the store's braid.
    const core::braid::Braid* fetched = nullptr;
    if (root != nullptr && next.generation == 0) {
      fetched = &graph.entities.emplace(key, *root).first->second;
    } else {
      auto lent = store.lend_by_hash(*next.hash, [&](const core::braid::Braid& b) {
        fetched = &graph.entities.emplace(key, b).first->second;
      });
      if (!lent) return tl::unexpected(QueryError(std::move(lent.error())));
      if (!*lent) {
        missing.insert(key);
        continue;
      }
    }
    const core::braid::Braid& braid = *fetched;

    if (include_activities && braid.was_generated_by) {
      const auto& activity = *braid.was_generated_by;
      graph.generation_edges.insert_or_assign(key, activity.id.str());
      graph.activities.insert_or_assign(activity.id.str(), activity);
    }

    parents.clear();
    for (const auto& ref : braid.was_derived_from) {
      if (const ContentHash* h = factory::reference_content_hash(ref)) parents.push_back(h);
    }
    if (parents.empty()) continue;
    std::vector<std::string> edge;
    edge.reserve(parents.size());
    for (const ContentHash* p : parents) edge.push_back(p->str());
    graph.derivation_edges.emplace(key, std::move(edge));
    for (auto it = parents.rbegin(); it != parents.rend(); ++it) stack.push_back({*it, next.generation + 1});
  }
  return graph;
}

}  // namespace corvane::query

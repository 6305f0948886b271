#include "corvane-query/graph_builder.hpp"

#include <unordered_set>
#include <vector>

#include "corvane-core/braid/braid_footprint.hpp"
#include "corvane-core/memory/allocation.hpp"
#include "corvane-factory/reference_hash.hpp"

namespace corvane::query {

using core::braid::Texts;
using core::braid::footprint;
using core::types::ContentHash;

namespace {

using core::memory::room_for_node;

// Keeps what the walk made with the allowance's owner when it answers.
QueryResult<ProvenanceGraph> kept(QueryResult<ProvenanceGraph> graph, core::memory::Taken& share) {
  if (graph) share.keep();
  return graph;
}

}  // namespace

QueryResult<ProvenanceGraph> ProvenanceGraphBuilder::build(store::BraidStore& store,
                                                           core::entities::EntityReference start,
                                                           core::memory::Allowance& allowance) const {
  core::memory::Taken share(allowance);
  return kept(walk(store, std::move(start), nullptr, share), share);
}

QueryResult<ProvenanceGraph> ProvenanceGraphBuilder::build(store::BraidStore& store,
                                                           core::entities::EntityReference start,
                                                           core::memory::Taken& share) const {
  return walk(store, std::move(start), nullptr, share);
}

QueryResult<ProvenanceGraph> ProvenanceGraphBuilder::build_from(store::BraidStore& store,
                                                                const core::braid::Braid& root,
                                                                core::memory::Taken& share) const {
  return walk(store, core::entities::EntityReference::by_hash(root.data_hash), &root, share);
}

// `root`, when given, stands for the store's braid of the start's hash.
// On a refused take the graph made so far is dropped, and `share` (the
// caller's) gives back what it held when the caller drops it.
QueryResult<ProvenanceGraph> ProvenanceGraphBuilder::walk(store::BraidStore& store,
                                                          core::entities::EntityReference start,
                                                          const core::braid::Braid* root,
                                                          core::memory::Taken& share) const {
  ProvenanceGraph graph;
  if (!share.take(footprint(start, Texts::Owned))) return tl::unexpected(QueryError::budget_spent());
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
  std::vector<Pending> stack;
  // The visited set is the keys of `entities` (hashes whose braid was
  // fetched) together with the hashes the store had no braid for.
  std::unordered_set<std::string> missing;
  std::vector<const ContentHash*> parents;
  // The bookkeeping goes when the walk ends, and so does what it took.
  struct Bookkeeping {
    core::memory::Taken& share;
    std::vector<Pending>& stack;
    std::unordered_set<std::string>& missing;
    std::vector<const ContentHash*>& parents;
    ~Bookkeeping() {
      share.give_back(core::memory::storage_bytes(stack) + core::memory::storage_bytes(parents) +
                      footprint(missing, Texts::Owned));
    }
  } const bookkeeping{share, stack, missing, parents};
  const auto spent = [] { return tl::unexpected(QueryError::budget_spent()); };
  if (!core::memory::room_for_one(stack, share)) return spent();
  stack.push_back({start_hash, 0});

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
    // Each copy taken for before it is made, as owning its texts (it may
    // be the only holder of them once the store's own braid is gone).
    const core::braid::Braid* fetched = nullptr;
    bool refused = false;
    const auto keep = [&](const core::braid::Braid& b) {
      if (!room_for_node(graph.entities, footprint(key, Texts::Owned) + footprint(b, Texts::Owned), share)) {
        refused = true;
        return;
      }
      fetched = &graph.entities.emplace(key, b).first->second;
    };
    if (root != nullptr && next.generation == 0) {
      keep(*root);
    } else {
      auto lent = store.lend_by_hash(*next.hash, keep, share.allowance());
      if (!lent) return tl::unexpected(QueryError::of_store_read(std::move(lent.error())));
      if (!*lent) {
        if (!room_for_node(missing, footprint(key, Texts::Owned), share)) return spent();
        missing.insert(key);
        continue;
      }
    }
    if (refused) return spent();
    const core::braid::Braid& braid = *fetched;

    if (include_activities && braid.was_generated_by) {
      const auto& activity = *braid.was_generated_by;
      const std::string& id = activity.id.str();
      // Each hash is reached once, so its generation edge is new; an
      // activity shared by several braids is stored again over itself.
      if (!room_for_node(graph.generation_edges, footprint(key, Texts::Owned) + footprint(id, Texts::Owned), share)) {
        return spent();
      }
      graph.generation_edges.insert_or_assign(key, id);
      const auto stored = graph.activities.find(id);
      const std::size_t replaced = stored == graph.activities.end() ? 0 : footprint(stored->second, Texts::Owned);
      const std::size_t held = footprint(activity, Texts::Owned);
      if (stored == graph.activities.end() ? !room_for_node(graph.activities, footprint(id, Texts::Owned) + held, share)
                                           : !share.take(held)) {
        return spent();
      }
      graph.activities.insert_or_assign(id, activity);
      share.give_back(replaced);
    }

    parents.clear();
    for (const auto& ref : braid.was_derived_from) {
      if (const ContentHash* h = factory::reference_content_hash(ref)) {
        if (!core::memory::room_for_one(parents, share)) return spent();
        parents.push_back(h);
      }
    }
    if (parents.empty()) continue;
    std::size_t edge_bytes = footprint(key, Texts::Owned) + core::memory::heap::block(parents.size() * sizeof(std::string));
    for (const ContentHash* p : parents) edge_bytes += footprint(p->str(), Texts::Owned);
    if (!room_for_node(graph.derivation_edges, edge_bytes, share)) return spent();
    std::vector<std::string> edge;
    edge.reserve(parents.size());
    for (const ContentHash* p : parents) edge.push_back(p->str());
    graph.derivation_edges.emplace(key, std::move(edge));
    for (auto it = parents.rbegin(); it != parents.rend(); ++it) {
      if (!core::memory::room_for_one(stack, share)) return spent();
      stack.push_back({*it, next.generation + 1});
    }
  }
  return graph;
}

}  // namespace corvane::query

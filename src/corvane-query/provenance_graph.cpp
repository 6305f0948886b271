/*
 * Answers questions about a finished graph from its maps, and writes the graph as JSON text.
 * Parents follow the stored derivation edges, while children are found by scanning the braids' own
 * references, because edges are kept only from child to parent. The pointers and string views
 * handed out refer to the graph's own map entries, so they must not outlive the graph or the
 * entries.
 */
#include "corvane-query/provenance_graph.hpp"

#include <nlohmann/json.hpp>

#include "corvane-factory/reference_hash.hpp"

namespace corvane::query {

using core::braid::Braid;

const Braid* ProvenanceGraph::root_braid() const {
  const auto* hash = factory::reference_content_hash(root);
  if (hash == nullptr) return nullptr;
  const auto it = entities.find(hash->str());
  return it == entities.end() ? nullptr : &it->second;
}

std::vector<std::string_view> ProvenanceGraph::entity_hashes() const {
  std::vector<std::string_view> out;
  out.reserve(entities.size());
  for (const auto& [k, v] : entities) out.emplace_back(k);
  return out;
}

std::vector<std::string_view> ProvenanceGraph::activity_ids() const {
  std::vector<std::string_view> out;
  out.reserve(activities.size());
  for (const auto& [k, v] : activities) out.emplace_back(k);
  return out;
}

bool ProvenanceGraph::contains_entity(std::string_view hash) const {
  return entities.find(std::string(hash)) != entities.end();
}

const core::activities::Activity* ProvenanceGraph::generating_activity(std::string_view hash) const {
  // This map's lookup takes a std::string key, so the view is copied first.
  const auto edge = generation_edges.find(std::string(hash));
  if (edge == generation_edges.end()) return nullptr;
  const auto activity = activities.find(edge->second);
  return activity == activities.end() ? nullptr : &activity->second;
}

std::vector<const Braid*> ProvenanceGraph::parents(std::string_view hash) const {
  std::vector<const Braid*> out;
  const auto edge = derivation_edges.find(std::string(hash));
  if (edge == derivation_edges.end()) return out;
  for (const auto& parent : edge->second) {
    const auto it = entities.find(parent);
    if (it != entities.end()) out.push_back(&it->second);
  }
  return out;
}

// Each call may look at every reference of every fetched braid, so its cost grows with the whole
// graph, not with the number of children.
std::vector<const Braid*> ProvenanceGraph::children(std::string_view hash) const {
  std::vector<const Braid*> out;
  for (const auto& [key, braid] : entities) {
    for (const auto& ref : braid.was_derived_from) {
      const auto* h = factory::reference_content_hash(ref);
      if (h != nullptr && h->view() == hash) {
        out.push_back(&braid);
        // A braid that lists the hash twice must still be answered once.
        break;
      }
    }
  }
  return out;
}

}  // namespace corvane::query

void corvane::core::encoding::Codec<corvane::query::ProvenanceGraph>::write(
    JsonTextWriter& w, const corvane::query::ProvenanceGraph& g) {
  // The whole value is built in memory before any text is written.
  w.value(to_value(g));
}

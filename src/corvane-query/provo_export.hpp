#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corvane-core/activities/activity.hpp"
#include "corvane-core/braid/braid.hpp"
#include "corvane-core/entities/entity_reference.hpp"
#include "corvane-core/memory/allowance.hpp"
#include "corvane-query/json_ld_document.hpp"
#include "corvane-query/provenance_graph.hpp"

namespace corvane::query {

// The PROV node identifier a reference stands for: the braid identifier of
// ById; "urn:braid:" and the hash for ByHash, ByDunmereEntry (its entry
// hash), External with a hash and Inline; none for External without one.
[[nodiscard]] std::optional<std::string> entity_reference_to_prov_id(const core::entities::EntityReference& ref);

// Turns braids, activities and provenance graphs into PROV-O nodes inside a
// JSON-LD document: a braid becomes an entity node, an activity an activity
// node, references node identifiers. Holds no state between calls.
//
// An export takes, before it makes the context or a node, a bound of what
// that will hold (settled to the node's footprint once made), and the
// node's slot in the document before adding it; a refused take ends the
// export with QueryError::budget_spent() and no document.
// What the answered document holds stays taken.
struct ProvoExport {
  // Bound to "tsmk" in the context; the environment's vocabulary IRI (read at
  // each export) when absent.
  std::optional<std::string> vocab_uri;
  // Entity nodes carry the title and description.
  bool include_metadata = true;
  // Entity nodes carry the family attributes and the cross-gate attribution;
  // activity nodes the compute units.
  bool include_extensions = true;

  [[nodiscard]] ProvoExport with_tsmk_vocab(std::string_view uri) && {
    vocab_uri = std::string(uri);
    return std::move(*this);
  }

  // The braid's entity node, then its generating activity's node if any.
  [[nodiscard]] QueryResult<JsonLdDocument> export_braid(const core::braid::Braid& braid,
                                                         core::memory::Allowance& allowance) const;
  // Every entity node of the graph, then every activity node.
  [[nodiscard]] QueryResult<JsonLdDocument> export_graph(const ProvenanceGraph& graph,
                                                         core::memory::Allowance& allowance) const;

  [[nodiscard]] nlohmann::json braid_to_entity(const core::braid::Braid& braid) const;
  [[nodiscard]] nlohmann::json activity_to_prov(const core::activities::Activity& activity) const;

 private:
  // The document with its context, made under `share`.
  [[nodiscard]] QueryResult<JsonLdDocument> document(core::memory::Taken& share) const;
};

}  // namespace corvane::query

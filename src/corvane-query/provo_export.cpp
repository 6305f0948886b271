/*
 * Turns braids and activities into PROV-O nodes and gathers them in a JSON-LD document, charging
 * the memory to an allowance as it goes. An export makes the document and its context first, then
 * adds nodes one at a time, entities before activities. For each piece an upper bound is taken
 * before it is built and settled to the measured size afterwards. A refused take ends the export
 * with a budget error and no document; only a complete export keeps what it took.
 */
#include "corvane-query/provo_export.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

#include "corvane-core/braid/context.hpp"
#include "corvane-core/braid/braid_footprint.hpp"
#include "corvane-core/encoding/json_footprint.hpp"
#include "corvane-core/memory/allocation.hpp"
#include "corvane-core/braid/cross_gate_attribution.hpp"
#include "corvane-core/types/braid_id.hpp"
#include "corvane-query/provo_export_role.hpp"
#include "corvane-query/time_text.hpp"

namespace corvane::query {

using nlohmann::json;
using core::entities::EntityReference;

// An identifier reference is used as it stands, while the kinds that carry a hash go through
// BraidId::from_hash, so different kinds naming the same hash give the same node identifier. An
// External reference without a hash has no identifier, and id_list then leaves it out.
std::optional<std::string> entity_reference_to_prov_id(const EntityReference& ref) {
  using core::types::BraidId;
  if (const auto* id = ref.get_if<EntityReference::ById>()) return id->braid_id.str();
  if (const auto* h = ref.get_if<EntityReference::ByHash>()) return BraidId::from_hash(h->data_hash).str();
  if (const auto* e = ref.get_if<EntityReference::ByDunmereEntry>()) return BraidId::from_hash(e->entry_hash).str();
  if (const auto* x = ref.get_if<EntityReference::External>()) {
    if (!x->hash) return std::nullopt;
    return BraidId::from_hash(*x->hash).str();
  }
  if (const auto* i = ref.get_if<EntityReference::Inline>()) return BraidId::from_hash(i->hash).str();
  return std::nullopt;
}

namespace {

// The identifiers of the references that have one, in order.
template <class Refs, class Get>
json id_list(const Refs& refs, Get get) {
  // Duplicates are kept. Three references of which the second is External without a hash give an
  // array of two.
  json out = json::array();
  for (const auto& r : refs) {
    if (auto id = entity_reference_to_prov_id(get(r))) out.push_back(std::move(*id));
  }
  return out;
}

std::string_view entity_type(const core::braid::BraidType& t) {
  using T = core::braid::BraidType;
  if (t.is<T::Activity>()) return "Activity";
  if (t.is<T::Agent>()) return "Agent";
  if (t.is<T::Collection>()) return "Collection";
  // Every type not matched above is exported as a plain Entity.
  return "Entity";
}

// Absent optional parts are left out rather than written as null.
json cross_gate_object(const core::braid::CrossGateAttribution& a) {
  json o = json::object();
  if (a.family_id) o["familyId"] = *a.family_id;
  o["originAgent"] = a.origin_agent.str();
  o["originGate"] = a.origin_gate.str();
  if (a.target_agent) o["targetAgent"] = a.target_agent->str();
  o["targetGate"] = a.target_gate.str();
  o["trustEvent"] = std::string(core::braid::json_name(a.trust_event));
  return o;
}

}  // namespace

json ProvoExport::braid_to_entity(const core::braid::Braid& braid) const {
  // The explicit return type makes this hand back a reference; a plain auto return would copy each
  // EntityReference.
  const auto identity = [](const EntityReference& r) -> const EntityReference& { return r; };
  json node = json::object();
  node["@id"] = braid.id.str();
  node["@type"] = entity_type(braid.braid_type);
  // The list is built before the test because references without an identifier drop out: a braid
  // may have alternates and still end up with no member here.
  if (json alternates = id_list(braid.alternate_of, identity); !alternates.empty()) {
    node["alternateOf"] = std::move(alternates);
  }
  if (include_extensions && braid.metadata.cross_gate) {
    node["crossGateAttribution"] = cross_gate_object(*braid.metadata.cross_gate);
  }
  node["dataHash"] = braid.data_hash.str();
  node["generatedAtTime"] = rfc3339_text(braid.generated_at_time);
  if (braid.invalidated_at_time) node["invalidatedAtTime"] = rfc3339_text(*braid.invalidated_at_time);
  node["mimeType"] = braid.mime_type.str();
  if (include_extensions && braid.tsmk.niche) node["niche"] = braid.tsmk.niche->str();
  // The context defines the rdfs prefix but no short terms for the comment and label, so both are
  // written with the prefix.
  if (include_metadata && braid.metadata.description) node["rdfs:comment"] = braid.metadata.description->str();
  if (include_metadata && braid.metadata.title) node["rdfs:label"] = braid.metadata.title->str();
  node["size"] = braid.size;
  if (include_extensions && braid.tsmk.source_ambrel) node["sourceAmbrel"] = braid.tsmk.source_ambrel->str();
  if (include_extensions && braid.tsmk.source_gate) node["sourceGate"] = braid.tsmk.source_gate->str();
  node["wasAttributedTo"] = braid.was_attributed_to.str();
  if (json sources = id_list(braid.was_derived_from, identity); !sources.empty()) {
    node["wasDerivedFrom"] = std::move(sources);
  }
  // Only the link is written here. The activity's details go in a node of their own, which the
  // caller has to add with activity_to_prov.
  if (braid.was_generated_by) node["wasGeneratedBy"] = braid.was_generated_by->id.str();
  return node;
}

json ProvoExport::activity_to_prov(const core::activities::Activity& activity) const {
  json node = json::object();
  node["@id"] = activity.id.str();
  node["@type"] = "Activity";
  if (include_extensions && activity.tsmk.compute_units) {
    const double units = *activity.tsmk.compute_units;
    // JSON has no NaN or infinity, so such a count becomes null. The member is still present,
    // which tells it apart from an activity with no count at all.
    node["computeUnits"] = std::isfinite(units) ? json(units) : json(nullptr);
  }
  if (activity.ended_at_time) node["endedAtTime"] = rfc3339_text(*activity.ended_at_time);
  node["startedAtTime"] = rfc3339_text(activity.started_at_time);
  // The context has no short term for this one, hence the prefix.
  node["tsmk:activityType"] = activity.activity_type.display();
  if (json used = id_list(activity.used, [](const auto& u) -> const EntityReference& { return u.entity; });
      !used.empty()) {
    node["used"] = std::move(used);
  }
  if (!activity.was_associated_with.empty()) {
    json associations = json::array();
    for (const auto& a : activity.was_associated_with) {
      json o = json::object();
      if (a.on_behalf_of) o["prov:actedOnBehalfOf"] = a.on_behalf_of->str();
      o["prov:agent"] = a.agent.str();
      // The prefixed name is not the context's short term hadRole, so that term's "@id" typing
      // does not apply and the role stays a plain string.
      o["prov:hadRole"] = provo_role_text(a.role);
      associations.push_back(std::move(o));
    }
    node["wasAssociatedWith"] = std::move(associations);
  }
  return node;
}

namespace {

using core::braid::Texts;

// Makes a JSON value under `share`: `bound` is taken before it is made and
// settled to what it holds once it is. None when a take is refused.
template <class Make>
std::optional<json> made_under(core::memory::Taken& share, std::size_t bound, Make&& make) {
  // Taking the bound first means the allowance is asked before the memory is used. If the bound is
  // 10000 bytes and the value measures 3000, settling leaves 3000 charged. A refused settle drops
  // the finished value.
  if (!share.take(bound)) return std::nullopt;
  json value = make();
  if (!share.settle(bound, core::encoding::json_footprint(value))) return std::nullopt;
  return value;
}

// A node holds texts copied or made from its source (identifiers, hashes,
// times, role and type names) under a few dozen member names: at most a
// fixed part and twice what its source holds.
constexpr std::size_t kNodeBase = 8 * 1024;

// A source with a footprint of 1000 bytes gives 8192 + 2000 = 10192. A new member in either node
// maker must still fit this bound, since that is all that is taken before the node is built.
template <class Source>
std::size_t node_bound(const Source& source) {
  return kNodeBase + 2 * core::braid::footprint(source, Texts::Owned);
}

// Adds a node made under `share`, its slot in the document taken first.
template <class Make>
bool add_node_under(JsonLdDocument& doc, core::memory::Taken& share, std::size_t bound, Make&& make) {
  // Appending may grow the vector, so that room is charged separately from the node's own bytes.
  if (!core::memory::room_for_one(doc.graph, share)) return false;
  auto node = made_under(share, bound, std::forward<Make>(make));
  if (!node) return false;
  doc.add_node(std::move(*node));
  return true;
}

}  // namespace

QueryResult<JsonLdDocument> ProvoExport::document(core::memory::Taken& share) const {
  // Without a vocabulary set on the exporter, the environment's one is asked for at each export.
  const std::string vocab = vocab_uri ? *vocab_uri : core::braid::tsmk_vocab_uri();
  // The context is the same but for the vocabulary IRI.
  static const std::size_t kContext = core::encoding::json_footprint(JsonLdDocument::prov_o_context_with(""));
  // The fixed part is measured once, on first use, and shared by later calls. Each call adds the
  // heap block for its own vocabulary text and terminator, so a 30-character IRI adds block(31).
  auto context = made_under(share, kContext + core::memory::heap::block(vocab.size() + 1),
                            [&] { return JsonLdDocument::prov_o_context_with(vocab); });
  if (!context) return tl::unexpected(QueryError::budget_spent());
  // Starts unfilled so that no second context is built outside the allowance.
  JsonLdDocument doc{JsonLdDocument::Unfilled{}};
  doc.context = std::move(*context);
  return doc;
}

QueryResult<JsonLdDocument> ProvoExport::export_braid(const core::braid::Braid& braid,
                                                      core::memory::Allowance& allowance) const {
  core::memory::Taken share(allowance);
  auto doc = document(share);
  if (!doc) return doc;
  if (!add_node_under(*doc, share, node_bound(braid), [&] { return braid_to_entity(braid); })) {
    return tl::unexpected(QueryError::budget_spent());
  }
  if (braid.was_generated_by) {
    const auto& activity = *braid.was_generated_by;
    if (!add_node_under(*doc, share, node_bound(activity), [&] { return activity_to_prov(activity); })) {
      return tl::unexpected(QueryError::budget_spent());
    }
  }
  // Must come after the last node: on the earlier returns share is destroyed without this call and
  // gives back what it took. From here on the bytes stay charged for the document the caller
  // receives.
  share.keep();
  return doc;
}

QueryResult<JsonLdDocument> ProvoExport::export_graph(const ProvenanceGraph& graph,
                                                      core::memory::Allowance& allowance) const {
  core::memory::Taken share(allowance);
  auto doc = document(share);
  if (!doc) return doc;
  // The map's order is unspecified, so the order of nodes within each group is too.
  for (const auto& [hash, braid] : graph.entities) {
    if (!add_node_under(*doc, share, node_bound(braid), [&] { return braid_to_entity(braid); })) {
      return tl::unexpected(QueryError::budget_spent());
    }
  }
  // Activities are keyed by identifier, so one that generated several braids gives a single node,
  // which those braids' wasGeneratedBy links share.
  for (const auto& [id, activity] : graph.activities) {
    if (!add_node_under(*doc, share, node_bound(activity), [&] { return activity_to_prov(activity); })) {
      return tl::unexpected(QueryError::budget_spent());
    }
  }
  share.keep();
  return doc;
}

}  // namespace corvane::query

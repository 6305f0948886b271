#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "corvane-core/activities/activity.hpp"
#include "corvane-core/braid/braid.hpp"
#include "corvane-core/encoding/record.hpp"
#include "corvane-core/entities/entity_reference.hpp"
#include "corvane-factory/attribution_calculator.hpp"

namespace corvane::query {

// What one provenance walk gathered: the braids it fetched (under the hash
// text they were looked up by), their generating activities (under the
// activity's identifier), the derivation and generation edges, the deepest
// generation at which a new hash was accepted, and whether the depth limit
// cut the walk or some hash was reached twice.
//
// Invariants of a finished graph:
//   1. every key of derivation_edges and generation_edges is a key of
//      entities;
//   2. every value of generation_edges is a key of activities;
//   3. texts listed in derivation_edges need not be keys of entities (the
//      parent may be missing from the store or lie beyond the limit);
//   4. depth never exceeds the walk's max_depth;
//   5. the graph owns its braids and activities.
// The maps' iteration order is unspecified.
struct ProvenanceGraph {
  core::entities::EntityReference root;
  factory::BraidsByHash entities;
  std::unordered_map<std::string, core::activities::Activity> activities;
  std::unordered_map<std::string, std::vector<std::string>> derivation_edges;
  std::unordered_map<std::string, std::string> generation_edges;
  std::uint32_t depth = 0;
  bool truncated = false;
  bool has_cycles = false;

  // The braid fetched for the hash `root` names; none when it names no hash
  // or that hash was not fetched.
  [[nodiscard]] const core::braid::Braid* root_braid() const;
  [[nodiscard]] std::vector<std::string_view> entity_hashes() const;
  [[nodiscard]] std::vector<std::string_view> activity_ids() const;
  [[nodiscard]] bool contains_entity(std::string_view hash) const;
  // The activity generation_edges names for the hash, if both lookups hit.
  [[nodiscard]] const core::activities::Activity* generating_activity(std::string_view hash) const;
  // The fetched braids the hash's derivation edge lists, in edge order (a
  // text listed twice gives its braid twice; texts not fetched are skipped).
  [[nodiscard]] std::vector<const core::braid::Braid*> parents(std::string_view hash) const;
  // Every fetched braid with a derived-from reference naming the hash, each
  // once, in map order. ById references name no hash.
  [[nodiscard]] std::vector<const core::braid::Braid*> children(std::string_view hash) const;
};

}  // namespace corvane::query

template <>
struct corvane::core::encoding::Record<corvane::query::ProvenanceGraph> {
  using G = corvane::query::ProvenanceGraph;
  static constexpr std::string_view name = "ProvenanceGraph";
  static constexpr auto fields = std::make_tuple(
      field("root", &G::root),
      field("entities", &G::entities),
      field("activities", &G::activities),
      field("derivation_edges", &G::derivation_edges),
      field("generation_edges", &G::generation_edges),
      field("depth", &G::depth), field("truncated", &G::truncated), field("has_cycles", &G::has_cycles));
};

// The JSON text is that of the in-memory value, members in byte order of
// their names at every level; reading and the compact shape follow the field
// table.
template <>
struct corvane::core::encoding::Codec<corvane::query::ProvenanceGraph>
    : corvane::core::encoding::RecordCodec<corvane::query::ProvenanceGraph> {
  using Fields = RecordCodec<corvane::query::ProvenanceGraph>;
  static void write(JsonTextWriter& w, const corvane::query::ProvenanceGraph& g);
  static void write(JsonValueBuilder& b, const corvane::query::ProvenanceGraph& g) { Fields::write(b, g); }
  static void write_text(JsonTextWriter& w, const corvane::query::ProvenanceGraph& g) { write(w, g); }
};

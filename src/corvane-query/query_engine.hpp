#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvane-core/braid/braid.hpp"
#include "corvane-core/entities/entity_reference.hpp"
#include "corvane-core/memory/allowance.hpp"
#include "corvane-core/types/content_hash.hpp"
#include "corvane-factory/attribution_chain.hpp"
#include "corvane-factory/attribution_config.hpp"
#include "corvane-query/json_ld_document.hpp"
#include "corvane-query/provenance_graph.hpp"
#include "corvane-query/provo_export.hpp"
#include "corvane-query/query_error.hpp"
#include "corvane-store/braid_store.hpp"

namespace corvane::query {

// The read side of the provenance engines over one braid store: braids by
// content hash, provenance graphs, PROV-O exports of a braid or a graph, and
// attribution chains over the braids a walk gathered.
//
// Immutable once configured; any number of operations may run at once on one
// shared engine. Operations run in the caller's thread and call the store
// synchronously, one lookup at a time: a caller on the async run time runs
// them where blocking is allowed when the store blocks.
//
// Every operation takes from `allowance` what it reads or builds (a braid
// read, walks, exports, chains) before it holds it, and stops with
// QueryError::budget_spent() when a take is refused (the caller tells that
// apart by allowance.refused()); none has a default. What the answer holds
// stays taken; a walk or a braid read made only to build the answer from is
// given back once the answer is made. The allowance must outlive the call;
// it may be shared by calls running at once.
class QueryEngine {
 public:
  static constexpr std::uint32_t kDefaultMaxDepth = 10;

  // No vocabulary IRI, default depth 10.
  explicit QueryEngine(std::shared_ptr<store::BraidStore> store) : store_(std::move(store)) {}

  // The engine with `uri` handed to every exporter it makes.
  [[nodiscard]] QueryEngine with_tsmk_vocab(std::string_view uri) && {
    vocab_uri_ = std::string(uri);
    return std::move(*this);
  }

  [[nodiscard]] const std::optional<std::string>& vocab_uri() const noexcept { return vocab_uri_; }
  [[nodiscard]] std::uint32_t default_max_depth() const noexcept { return default_max_depth_; }
  [[nodiscard]] const std::shared_ptr<store::BraidStore>& store() const noexcept { return store_; }

  // An exporter with the engine's vocabulary IRI and both switches on.
  [[nodiscard]] ProvoExport make_exporter() const;

  // The store's braid for the hash; none on a miss.
  [[nodiscard]] QueryResult<std::optional<core::braid::Braid>> get_by_hash(const core::types::ContentHash& hash,
                                                                           core::memory::Allowance& allowance) const;
  // The walk from `start` to `depth` (default 10) with activities.
  [[nodiscard]] QueryResult<ProvenanceGraph> provenance_graph(
      core::entities::EntityReference start, std::optional<std::uint32_t> depth,
      core::memory::Allowance& allowance) const;
  // The PROV-O document of that walk's graph (empty for a hash not stored).
  [[nodiscard]] QueryResult<JsonLdDocument> export_graph_provo(
      core::entities::EntityReference start, std::optional<std::uint32_t> depth,
      core::memory::Allowance& allowance) const;
  // The PROV-O document of one stored braid; BraidNotFound when not stored.
  [[nodiscard]] QueryResult<JsonLdDocument> export_braid_provo(
      const core::types::ContentHash& hash, core::memory::Allowance& allowance) const;
  // Attribution over the ancestors a walk to the configuration's max_depth
  // gathered; BraidNotFound when the hash is not stored.
  [[nodiscard]] QueryResult<factory::AttributionChain> attribution_chain_with_config(
      const core::types::ContentHash& hash, factory::AttributionConfig config,
      core::memory::Allowance& allowance) const;
  // The same with the default configuration.
  [[nodiscard]] QueryResult<factory::AttributionChain> attribution_chain(
      const core::types::ContentHash& hash, core::memory::Allowance& allowance) const;
  // The chain of a braid already read (as get_by_hash answered it for its
  // content hash): the same answer as attribution_chain_with_config, except
  // that the root is this braid and is not read again, so a caller that
  // checked it gets an answer about exactly what it checked. Its ancestors
  // are read as usual.
  [[nodiscard]] QueryResult<factory::AttributionChain> attribution_chain_from(
      const core::braid::Braid& root, factory::AttributionConfig config,
      core::memory::Allowance& allowance) const;

 private:
  // Constant after configuration.
  std::optional<std::string> vocab_uri_;
  std::shared_ptr<store::BraidStore> store_;
  std::uint32_t default_max_depth_ = kDefaultMaxDepth;
};

}  // namespace corvane::query

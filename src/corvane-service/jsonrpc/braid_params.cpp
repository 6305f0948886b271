/*
 * Turns the parameters of a braid creation into its metadata, and measures and vets them
 * beforehand. The functions share one precedence rule, that a value inside the metadata member
 * beats its loose counterpart, so a change to that rule has to be made in each of them. The two
 * checks only read the record while the fold moves values out of it, so the checks have to run
 * first.
 */
#include "corvane-service/jsonrpc/braid_params.hpp"

#include <nlohmann/json.hpp>

#include "corvane-core/braid/footprint.hpp"
#include "corvane-factory/copy_limits.hpp"

namespace corvane::service::jsonrpc {

using core::types::SharedText;

CreateBraidParts into_metadata(CreateBraidParams&& p) {
  core::types::BraidMetadata m = p.metadata ? std::move(*p.metadata) : core::types::BraidMetadata{};
  if (!m.title && p.name) m.title = SharedText(std::move(*p.name));
  if (!m.description && p.description) m.description = SharedText(std::move(*p.description));
  // Tag lists are not merged: one tag in the metadata is enough to drop the whole loose list.
  if (m.tags.empty() && p.tags) {
    m.tags.reserve(p.tags->size());
    for (auto& t : *p.tags) m.tags.emplace_back(std::move(t));
  }
  if (!m.privacy && p.privacy) m.privacy = std::move(*p.privacy);
  if (!m.cross_gate && p.cross_gate) m.cross_gate = std::move(*p.cross_gate);
  // try_emplace keeps an entry the caller already put under this key in the custom metadata.
  if (p.source_session) m.custom.try_emplace("source_session", std::move(*p.source_session));
  if (p.source_merkle_root) m.custom.try_emplace("source_merkle_root", std::move(*p.source_merkle_root));
  return CreateBraidParts{std::move(p.mime_type), std::move(p.data_hash), p.size, std::move(m)};
}

// Each loose member counts where into_metadata would take it.
std::size_t braid_floor(const CreateBraidParams& p) {
  using core::braid::decoded_floor;
  using core::braid::text_floor;
  // An empty metadata takes the place of a missing one, as in into_metadata, so the tests below
  // pick the same loose members as the fold.
  const core::types::BraidMetadata none;
  const core::types::BraidMetadata& m = p.metadata ? *p.metadata : none;
  std::size_t floor = decoded_floor(m) + decoded_floor(p.was_generated_by) + decoded_floor(p.witness) +
                      core::braid::identity_floor(p.data_hash.view().size(), p.mime_type.size());
  if (!m.title && p.name) floor += text_floor(p.name->size());
  if (!m.description && p.description) floor += text_floor(p.description->size());
  if (m.tags.empty() && p.tags) {
    floor += core::braid::list_floor<SharedText>(p.tags->size());
    for (const auto& t : *p.tags) floor += text_floor(t.size());
  }
  if (!m.privacy && p.privacy) floor += decoded_floor(*p.privacy);
  if (!m.cross_gate && p.cross_gate) floor += decoded_floor(*p.cross_gate);
  if (p.source_gate) floor += text_floor(p.source_gate->size());
  return floor;
}

// The content hash is checked first, so its refusal hides one for the tags. Loose tags that the
// fold would drop are not checked.
std::optional<std::string> index_keys_refusal(const CreateBraidParams& p) {
  if (auto refused = factory::identifiers_refusal("data_hash", p.data_hash.view().size(), 0)) return refused;
  if (p.metadata && !p.metadata->tags.empty()) return factory::index_tags_refusal("metadata.tags", p.metadata->tags);
  if (p.tags) return factory::index_tags_refusal("tags", *p.tags);
  return std::nullopt;
}

}  // namespace corvane::service::jsonrpc

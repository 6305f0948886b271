#pragma once

#include "corvane-core/entities/entity_reference.hpp"
#include "corvane-core/types/content_hash.hpp"

namespace corvane::factory {

// The content hash a reference names: the data hash of ByHash, the entry hash
// of ByDunmereEntry, the hash of External when it has one and of the inline
// entity of Inline. ById (and External without a hash) names none. The
// pointer refers into `ref`.
[[nodiscard]] inline const core::types::ContentHash* reference_content_hash(
    const core::entities::EntityReference& ref) noexcept {
  using R = core::entities::EntityReference;
  if (const auto* h = ref.get_if<R::ByHash>()) return &h->data_hash;
  if (const auto* e = ref.get_if<R::ByDunmereEntry>()) return &e->entry_hash;
  if (const auto* x = ref.get_if<R::External>()) return x->hash ? &*x->hash : nullptr;
  if (const auto* i = ref.get_if<R::Inline>()) return &i->hash;
  return nullptr;
}

}  // namespace corvane::factory

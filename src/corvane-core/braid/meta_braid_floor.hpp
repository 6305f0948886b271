#pragma once

// The least a meta-braid's decoded form holds, known from its members
// before the braid is built.

#include <cstddef>
#include <span>

#include "corvane-core/braid/summary_type.hpp"
#include "corvane-core/types/braid_id.hpp"

namespace corvane::core::braid {

// The least the heap holds for a meta-braid over `members` summarised as
// `summary` once it is read back from its record (decoded_footprint of its
// record text is never less): its two lists of members (the summarised
// identifiers and the references it derives from), each at exactly their
// count, each member's text decoded twice, once in each list, owned and
// never shared, and the texts of its summary type. The rest of the braid is
// left out. Work that would build a meta-braid only to store it compares
// this with the stored limit first: a braid whose lists and summary alone
// pass the limit can never be stored.
[[nodiscard]] std::size_t meta_braid_floor(std::span<const types::BraidId> members, const SummaryType& summary);

}  // namespace corvane::core::braid

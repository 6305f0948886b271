/*
 * Adds up a lower bound from sizes alone: two list floors for the same member count, the summary's
 * floor, then two text floors per member, so no braid is built or decoded.
 */
#include "corvane-core/braid/meta_braid_floor.hpp"

#include <string>

#include "corvane-core/braid/footprint.hpp"
#include "corvane-core/entities/entity_reference.hpp"

namespace corvane::core::braid {

std::size_t meta_braid_floor(std::span<const types::BraidId> members, const SummaryType& summary) {
  const std::size_t n = members.size();
  std::size_t floor = list_floor<types::BraidId>(n) + list_floor<entities::EntityReference>(n);
  floor += decoded_floor(summary);
  // A decoded identifier is a shared text made afresh.
  for (const auto& m : members) floor += 2 * text_floor(m.view().size());
  return floor;
}

}  // namespace corvane::core::braid

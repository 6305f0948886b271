/*
 * Sums floors from the request's counts and lengths alone, so create_provenance_braid can refuse a
 * braid too large to store before building it.
 */
#include "corvane-service/rest/braid_floor.hpp"

#include "corvane-core/braid/footprint.hpp"

namespace corvane::service::rest {

std::size_t braid_floor(const CreateProvenanceBraidRequest& body) {
  using core::braid::list_floor;
  using core::braid::text_floor;
  std::size_t floor = list_floor<core::types::SharedText>(body.tags.size()) +
                      list_floor<core::entities::EntityReference>(body.was_derived_from.size()) +
                      core::braid::identity_floor(body.data_hash.size(), body.mime_type.size()) +
                      text_floor(body.was_attributed_to.size());
  // list_floor is given element counts only, so each text's length is added here.
  for (const auto& t : body.tags) floor += text_floor(t.size());
  for (const auto& h : body.was_derived_from) floor += text_floor(h.size());
  return floor;
}

}  // namespace corvane::service::rest

/*
 * Sums two floors taken from the request alone; of the data hash and MIME type only the lengths
 * are used.
 */
#include "corvane-service/rpc/braid_floor.hpp"

#include "corvane-core/braid/footprint.hpp"

namespace corvane::service::rpc {

std::size_t braid_floor(const CreateBraidRequest& request) {
  return core::braid::decoded_floor(request.metadata) +
         core::braid::identity_floor(request.data_hash.view().size(), request.mime_type.size());
}

}  // namespace corvane::service::rpc

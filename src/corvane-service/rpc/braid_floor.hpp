#pragma once

// The least the braid a typed CreateBraid makes holds once read back, known
// from its request before anything of it is made.

#include <cstddef>

#include "corvane-service/rpc/records.hpp"

namespace corvane::service::rpc {

// The least the braid made of `request` holds once read back from its
// record (core::braid::decoded_floor): its metadata and its own texts. The
// agent, activity and derivations a peer names are not applied, so they
// count nothing. Never more than the store counts of that braid (its
// record text's decoded_footprint).
[[nodiscard]] std::size_t braid_floor(const CreateBraidRequest& request);

}  // namespace corvane::service::rpc

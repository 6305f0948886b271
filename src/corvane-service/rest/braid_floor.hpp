#pragma once

// The least the braid POST /braids makes holds once read back, known from
// its request before anything of it is made.

#include <cstddef>

#include "corvane-service/rest/braid_records.hpp"

namespace corvane::service::rest {

// The least the braid made of `body` holds once read back from its record
// (core::braid::decoded_floor): a tag for each text, a reference by
// content hash for each derivation, and its own texts. Never more than
// the store counts of that braid (its record text's decoded_footprint).
[[nodiscard]] std::size_t braid_floor(const CreateProvenanceBraidRequest& body);

}  // namespace corvane::service::rest

#pragma once

#include <cstdint>

namespace oskel {

//! Identifier of a write transaction; the first state of a new file has id 0.
using TransactionId = std::uint64_t;
//! Identifier of a savepoint, handed out by the transaction tracker.
using SavepointId = std::uint64_t;

}  // namespace oskel

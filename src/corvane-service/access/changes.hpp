#pragma once

// What a caller may change: only a braid it may read. A delete of a braid
// the caller may not read leaves it stored and answers as for a braid that
// is not stored; a store of a braid whose identifier names a stored braid
// the caller may not read (which the persistent store would replace) is
// refused with the read's refusal.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "corvane-service/access/privacy.hpp"
#include "corvane-service/backend/braid_backend.hpp"

namespace corvane::service::access {

// The coroutines below keep their identifier and caller by value: a
// reference parameter would outlive a temporary argument.

// Removes the braid with this identifier when the caller may read it.
// Whether a braid was removed: false as well for a braid the caller may
// not read, which stays stored.
[[nodiscard]] boost::asio::awaitable<store::StoreResult<bool>> remove_readable(const backend::BraidBackend& store,
                                                                             core::types::BraidId id, Caller caller);

// None when the caller may store a braid of identifier `id`: no braid of
// it is stored, or the caller may read the one that is. Otherwise the
// read's refusal of the stored braid.
[[nodiscard]] boost::asio::awaitable<store::StoreResult<std::optional<ReadRefusal>>> replace_refusal(
    const backend::BraidBackend& store, core::types::BraidId id, Caller caller);

}  // namespace corvane::service::access

#pragma once

// What a caller may change: only a braid it may read. The test of the
// stored braid's access terms and the change are one step of the store, so
// a braid stored under the same identifier meanwhile is tested, never
// changed unseen. A delete of a braid the caller may not read leaves it
// stored and answers as for a braid that is not stored; a store of a braid
// whose identifier names a stored braid the caller may not read (which the
// persistent store would replace) is refused with the read's refusal.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "corvane-service/access/privacy.hpp"
#include "corvane-service/backend/braid_backend.hpp"

namespace corvane::service::access {

// The coroutines below keep their identifier and caller by value: a
// reference parameter would outlive a temporary argument. What the store
// holds while it changes (see BraidStore) is drawn from `memory`, which
// must outlive the call.

// Removes the braid with this identifier when the caller may read it.
// Whether a braid was removed: false as well for a braid the caller may
// not read, which stays stored.
[[nodiscard]] boost::asio::awaitable<store::StoreResult<bool>> remove_readable(const backend::BraidBackend& store,
                                                                             core::types::BraidId id, Caller caller,
                                                                             core::memory::Allowance& memory);

// Stores the braid unless a braid of its identifier is stored that the
// caller may not read (which the persistent store would replace): then
// nothing changes and the answer is the read's refusal of the stored braid,
// made from its access terms (the stored braid itself is never read). None
// when the braid went on to be stored. The braid is borrowed until the
// call completes, as the store's put borrows it. What it holds (and its
// copy for a store on a pool) is taken from `memory` first, and a refusal
// answers StoreError::budget_spent() with nothing stored; the braid's share
// is given back to `memory` before the call completes.
[[nodiscard]] boost::asio::awaitable<store::StoreResult<std::optional<ReadRefusal>>> put_replacing_readable(
    const backend::BraidBackend& store, const core::braid::Braid& braid, Caller caller,
    core::memory::Allowance& memory);

// The most put_replacing_readable() of `braid` takes from its memory at
// once, beyond what reading a stored braid of its identifier holds: the
// braid's share and what the store's write takes (BraidBackend::
// write_room, which draws on `memory` while it measures). Work that stores
// several braids keeps the largest of their rooms (AnswerMemory::reserve)
// before it stores the first, so that no later one is refused for memory.
// Errors as write_room answers them.
[[nodiscard]] store::StoreResult<std::size_t> put_room(const backend::BraidBackend& store,
                                                       const core::braid::Braid& braid,
                                                       core::memory::Allowance& memory);

}  // namespace corvane::service::access

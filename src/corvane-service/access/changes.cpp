#include "corvane-service/access/changes.hpp"

// g++ 12 reports the coroutine frame's own sized operator delete as
// mismatched with the operator new that allocated the frame (a false
// positive on Asio's awaitable frames after inlining).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <optional>
#include <utility>

#include "corvane-core/braid/braid_footprint.hpp"

namespace corvane::service::access {

namespace {

// The condition of a change by `caller`: the stored braid's terms, read
// for the caller's DID, let the caller read it. It owns its caller: it may
// be asked on the blocking pool.
store::BraidCondition readable_by(Caller caller) {
  std::optional<core::agents::Did> reader = caller.did;
  return store::BraidCondition{std::move(reader), [caller = std::move(caller)](const store::AccessTerms& terms) {
                                 return !read_refusal(terms, caller).has_value();
                               }};
}

}  // namespace

boost::asio::awaitable<store::StoreResult<bool>> remove_readable(const backend::BraidBackend& store,
                                                                core::types::BraidId id, Caller caller,
                                                                core::memory::Allowance& memory) {
  auto removal = store.remove_if(id, readable_by(std::move(caller)), memory);
  co_return co_await std::move(removal);
}

boost::asio::awaitable<store::StoreResult<std::optional<ReadRefusal>>> put_replacing_readable(
    const backend::BraidBackend& store, const core::braid::Braid& braid, Caller caller,
    core::memory::Allowance& memory) {
  // The braid made from the request is the request's while it is stored:
  // taken before anything is stored, given back with the call (the copy a
  // store on a pool is handed is the backend's to take).
  core::memory::Taken held(memory);
  if (!held.take(core::braid::footprint(braid, core::braid::Texts::Owned))) co_return tl::unexpected(store::StoreError::budget_spent());
  auto put = store.put_if_replaceable(braid, readable_by(caller), memory);
  auto refused = co_await std::move(put);
  if (!refused) co_return tl::unexpected(std::move(refused.error()));
  if (!*refused) co_return std::optional<ReadRefusal>{};
  // The stored braid's terms, read for the caller, refused it: so does its
  // read.
  co_return read_refusal(**refused, caller);
}

store::StoreResult<std::size_t> put_room(const backend::BraidBackend& store, const core::braid::Braid& braid,
                                         core::memory::Allowance& memory) {
  // The share put_replacing_readable() takes is held while the store writes.
  return store.write_room(braid, memory).map(
      [&](std::size_t write) { return core::braid::footprint(braid, core::braid::Texts::Owned) + write; });
}

}  // namespace corvane::service::access

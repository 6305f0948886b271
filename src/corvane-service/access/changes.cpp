#include "corvane-service/access/changes.hpp"

// g++ 12 reports the coroutine frame's own sized operator delete as
// mismatched with the operator new that allocated the frame (a false
// positive on Asio's awaitable frames after inlining).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace corvane::service::access {

boost::asio::awaitable<store::StoreResult<bool>> remove_readable(const backend::BraidBackend& store,
                                                                core::types::BraidId id, Caller caller) {
  auto lookup = store.get(id);
  auto found = co_await std::move(lookup);
  if (!found) co_return tl::unexpected(std::move(found.error()));
  if (!*found || !may_read(**found, caller)) co_return false;
  auto removal = store.remove(id);
  co_return co_await std::move(removal);
}

boost::asio::awaitable<store::StoreResult<std::optional<ReadRefusal>>> replace_refusal(
    const backend::BraidBackend& store, core::types::BraidId id, Caller caller) {
  auto lookup = store.get(id);
  auto found = co_await std::move(lookup);
  if (!found) co_return tl::unexpected(std::move(found.error()));
  if (!*found) co_return std::optional<ReadRefusal>{};
  co_return read_refusal(**found, caller);
}

}  // namespace corvane::service::access

#include "corvane-service/access/root_braid.hpp"

// g++ 12 reports the coroutine frame's own sized operator delete as
// mismatched with the operator new that allocated the frame (a false
// positive on Asio's awaitable frames after inlining).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "corvane-service/backend/engine_work.hpp"

namespace corvane::service::access {

boost::asio::awaitable<query::QueryResult<RootBraid>> readable_root(std::shared_ptr<const query::QueryEngine> engine,
                                                                    const backend::BraidBackend& store,
                                                                    core::types::ContentHash hash, Caller caller,
                                                                    core::memory::Allowance& memory) {
  auto lookup = backend::over_store(store, [engine = std::move(engine), hash,
                                            memory = core::memory::AllowanceHandle(memory)] {
    return engine->get_by_hash(hash, *memory);
  });
  auto found = co_await std::move(lookup);
  if (!found) co_return tl::unexpected(std::move(found.error()));
  RootBraid root;
  if (!*found) co_return root;
  if (auto refusal = read_refusal(**found, caller)) {
    root.refusal = *refusal;
  } else {
    root.braid = std::move(**found);
  }
  co_return root;
}

}  // namespace corvane::service::access

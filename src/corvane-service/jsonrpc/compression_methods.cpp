#include "corvane-service/jsonrpc/compression_methods.hpp"

// g++ 12 reports the coroutine frame's own sized operator delete as
// mismatched with the operator new that allocated the frame (a false
// positive on Asio's awaitable frames after inlining).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "corvane-compression/session.hpp"
#include "corvane-service/app/app_state.hpp"
#include "corvane-service/jsonrpc/braid_methods.hpp"
#include "corvane-service/jsonrpc/compression_params.hpp"
#include "corvane-service/jsonrpc/params.hpp"

namespace corvane::service::jsonrpc {

namespace asio = boost::asio;

asio::awaitable<HandlerResult> handle_compress_session_sync(const app::AppState& state, const Caller&,
                                                       nlohmann::json params, net::AnswerMemory& memory) {
  auto session = parse_params<compression::Session>(params);
  if (!session) co_return tl::unexpected(std::move(session.error()));
  // Pure computation over the request: it runs to its end in this task.
  auto result = state.compression_engine->compress(*session);
  if (!result) co_return tl::unexpected(internal(result.error()));
  co_return to_value(*result, memory);
}

asio::awaitable<HandlerResult> handle_create_meta_braid(const app::AppState& state, const Caller& caller,
                                                        nlohmann::json params, net::AnswerMemory& memory) {
  auto p = parse_params<MetaBraidParams>(params);
  if (!p) co_return tl::unexpected(std::move(p.error()));
  // A meta-braid over no members would carry a ratio of 1/0, which no
  // stored braid can read back.
  if (p->braid_ids.empty()) {
    co_return tl::unexpected(DispatchError{codes::kInvalidParams, "Invalid params: braid_ids must not be empty", {}});
  }
  auto braid = state.factory->meta_braid(p->braid_ids, std::move(p->summary_type), std::nullopt);
  if (!braid) co_return tl::unexpected(internal(braid.error()));
  auto stored = store_for(state, caller, *braid, memory);
  if (auto done = co_await std::move(stored); !done) co_return tl::unexpected(std::move(done.error()));
  co_return to_value(*braid, memory);
}

}  // namespace corvane::service::jsonrpc

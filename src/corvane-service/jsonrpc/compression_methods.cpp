#include "corvane-service/jsonrpc/compression_methods.hpp"

// g++ 12 reports the coroutine frame's own sized operator delete as
// mismatched with the operator new that allocated the frame (a false
// positive on Asio's awaitable frames after inlining).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "corvane-compression/session.hpp"
#include "corvane-core/braid/footprint.hpp"
#include "corvane-service/app/app_state.hpp"
#include "corvane-service/jsonrpc/answer_hold.hpp"
#include "corvane-service/jsonrpc/braid_methods.hpp"
#include "corvane-service/jsonrpc/compression_params.hpp"
#include "corvane-service/jsonrpc/error_codes.hpp"
#include "corvane-service/jsonrpc/params.hpp"

namespace corvane::service::jsonrpc {

namespace asio = boost::asio;

namespace {

DispatchError busy() { return DispatchError{codes::kInternalError, std::string(net::kBusyText), {}}; }

// A failure of the engine or the factory: "server busy" when it stopped at
// a refused take of the answer's memory, else its own text.
DispatchError compression_failure(const compression::CompressionError& error) {
  return error == compression::CompressionError::budget_spent() ? busy() : internal(error);
}
DispatchError factory_failure(const factory::FactoryError& error) {
  return error == factory::FactoryError::budget_spent() ? busy() : internal(error);
}

}  // namespace

asio::awaitable<HandlerResult> handle_compress_session_sync(const app::AppState& state, const Caller&,
                                                       nlohmann::json params, net::AnswerMemory& memory) {
  auto session = parse_params<compression::Session>(params);
  if (!session) co_return tl::unexpected(std::move(session.error()));
  // Pure computation over the request: it runs to its end in this task,
  // drawing on the answer's memory as it grows.
  auto result = state.compression_engine->compress(*session, memory);
  if (!result) co_return tl::unexpected(compression_failure(result.error()));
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
  // A meta-braid whose lists and summary alone would pass the stored limit could never
  // be stored: it is refused as the store refuses it, before its lists are
  // taken from the answer's memory (which, at a small budget, would answer
  // "busy" to a call no retry can make succeed).
  if (auto fits = state.store->meta_braid_storable(p->braid_ids, p->summary_type); !fits) {
    co_return tl::unexpected(store_failure(fits.error()));
  }
  auto braid = state.factory->meta_braid(p->braid_ids, std::move(p->summary_type), std::nullopt, memory);
  if (!braid) co_return tl::unexpected(factory_failure(braid.error()));
  // The answer is built and held before anything is stored, so that "busy"
  // always means nothing was stored.
  nlohmann::json answer = to_value(*braid, memory);
  if (memory.refused()) co_return tl::unexpected(busy());
  if (auto held = hold_answer(memory, answer); !held) co_return tl::unexpected(std::move(held.error()));
  // Holding the answer left the memory holding the answer alone: the braid,
  // still held until it is stored, is taken again (its lists, and a bound
  // of its own texts; those it shares with the params are theirs), and
  // given back when the handler ends.
  core::memory::Taken braid_held(memory);
  if (!braid_held.take(core::braid::footprint(*braid, core::braid::Texts::Shared) + factory::kBuiltBraidBound)) {
    co_return tl::unexpected(busy());
  }
  auto stored = store_for(state, caller, *braid, memory);
  if (auto done = co_await std::move(stored); !done) co_return tl::unexpected(std::move(done.error()));
  co_return answer;
}

}  // namespace corvane::service::jsonrpc

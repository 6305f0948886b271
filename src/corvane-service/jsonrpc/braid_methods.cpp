/*
 * Answers the JSON-RPC methods that create, read, query and delete braids, and turns store errors
 * and read refusals into their error answers. Each handler parses its params first and hands the
 * caller to the access code before it answers with a braid or changes the store. The two that
 * change the store hold their answer beforehand, so a lack of memory is reported while nothing has
 * changed. Braids read and answers built from them draw on the same answer memory.
 */
#include "corvane-service/jsonrpc/braid_methods.hpp"

// g++ 12 reports the coroutine frame's own sized operator delete as
// mismatched with the operator new that allocated the frame (a false
// positive on Asio's awaitable frames after inlining).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "corvane-core/encoding/messages.hpp"
#include "corvane-service/access/changes.hpp"
#include "corvane-service/access/privacy.hpp"
#include "corvane-service/app/app_state.hpp"
#include "corvane-service/jsonrpc/answer_hold.hpp"
#include "corvane-service/jsonrpc/braid_params.hpp"
#include "corvane-service/jsonrpc/error_codes.hpp"
#include "corvane-service/jsonrpc/params.hpp"
#include "corvane-service/jsonrpc/recording_limits.hpp"

namespace corvane::service::jsonrpc {

using core::braid::Braid;
using core::encoding::messages::quoted_value;
// A refused read and a refused replacement both end here, so the caller gets the same code and
// text from either.
DispatchError refusal_error(access::ReadRefusal refusal) {
  return DispatchError{codes::kPermissionDenied, std::string(access::refusal_text(refusal)), {}};
}

DispatchError store_failure(const store::StoreError& error) {
  // A braid over the store's size limit is a matter of the request itself, so it is answered as
  // invalid params; other kinds become internal errors.
  if (error.kind == store::StoreError::Kind::TooLarge) {
    return DispatchError{codes::kInvalidParams, "Invalid params: " + error.to_string(), {}};
  }
  return internal(error);
}

// `caller` is taken by value, so the coroutine keeps its own copy while it is suspended. `state`,
// `braid` and `memory` are references and must outlive the await.
boost::asio::awaitable<tl::expected<void, DispatchError>> store_for(const app::AppState& state, Caller caller,
                                                                 const Braid& braid,
                                                                 core::memory::Allowance& memory) {
  auto put = access::put_replacing_readable(*state.store, braid, std::move(caller), memory);
  auto refused = co_await std::move(put);
  if (!refused) co_return tl::unexpected(store_failure(refused.error()));
  // The result has two layers: the outer one fails when the store does, the inner one holds a
  // refusal or is empty when the braid was stored. The outer must be tested first, since the inner
  // exists only on success.
  if (*refused) co_return tl::unexpected(refusal_error(**refused));
  co_return tl::expected<void, DispatchError>{};
}

// An empty result means the caller may read the braid; a value is the error to answer in its
// place.
std::optional<DispatchError> check_braid_privacy_access(const Braid& braid, const Caller& caller) {
  const auto refused = access::read_refusal(braid, caller);
  if (!refused) return std::nullopt;
  return refusal_error(*refused);
}

boost::asio::awaitable<HandlerResult> handle_braid_create(const app::AppState& state, const Caller& caller,
                                                          nlohmann::json params, net::AnswerMemory& memory) {
  auto p = parse_params<CreateBraidParams>(params);
  if (!p) co_return tl::unexpected(std::move(p.error()));
  if (auto fits = fits_unless(index_keys_refusal(*p)); !fits) co_return tl::unexpected(std::move(fits.error()));
  // A braid that could never be stored is refused as the store refuses it,
  // before anything of it (or of its answer) is made: built, it would take
  // a share of the budget no retry could find.
  if (auto fits = state.store->floor_storable(braid_floor(*p)); !fits) {
    co_return tl::unexpected(store_failure(fits.error()));
  }
  // These three are moved out before `into_metadata` consumes the params. `from_hash` takes none
  // of them, so they are set on the built braid afterwards.
  std::optional<std::string> source_gate = std::move(p->source_gate);
  std::optional<core::activities::Activity> generated_by = std::move(p->was_generated_by);
  std::optional<core::witness::Witness> witness = std::move(p->witness);
  CreateBraidParts parts = into_metadata(std::move(*p));

  auto braid = state.factory->from_hash(std::move(parts.data_hash), std::move(parts.mime_type), parts.size,
                                        std::move(parts.metadata));
  if (!braid) co_return tl::unexpected(internal(braid.error()));
  // Each is assigned only when given, so an absent member leaves the braid as the factory built
  // it.
  if (source_gate) braid->tsmk.source_gate = core::types::SharedText(std::move(*source_gate));
  if (generated_by) braid->was_generated_by = std::move(*generated_by);
  if (witness) braid->witness = std::move(*witness);

  // The answer is held before the braid is stored.
  nlohmann::json answer = to_value(*braid, memory);
  // If memory ran out while `to_value` built the answer, `hold_answer` sees that earlier refusal
  // and the handler ends before the store is touched.
  if (auto held = hold_answer(memory, answer); !held) co_return tl::unexpected(std::move(held.error()));
  auto stored = store_for(state, caller, *braid, memory);
  if (auto done = co_await std::move(stored); !done) co_return tl::unexpected(std::move(done.error()));
  co_return answer;
}

boost::asio::awaitable<HandlerResult> handle_braid_get(const app::AppState& state, const Caller& caller,
                                                       nlohmann::json params, net::AnswerMemory& memory) {
  auto p = parse_params<GetBraidParams>(params);
  if (!p) co_return tl::unexpected(std::move(p.error()));
  auto found = co_await state.store->get(p->id, memory);
  if (!found) co_return tl::unexpected(internal(found.error()));
  // A failed lookup and an absent braid are separate cases; both must be ruled out before
  // `**found` is used below.
  if (!*found) {
    co_return tl::unexpected(DispatchError{codes::kNotFound, "Braid not found: " + quoted_value(p->id.view()), {}});
  }
  if (auto refused = check_braid_privacy_access(**found, caller)) co_return tl::unexpected(std::move(*refused));
  co_return to_value(**found, memory);
}

boost::asio::awaitable<HandlerResult> handle_braid_get_by_hash(const app::AppState& state, const Caller& caller,
                                                               nlohmann::json params, net::AnswerMemory& memory) {
  auto p = parse_params<GetByHashParams>(params);
  if (!p) co_return tl::unexpected(std::move(p.error()));
  store::QueryFilter filter;
  filter.data_hash = p->hash;
  // The filter sets only the hash, which several braids may share; the order puts the newest at
  // the front of the page.
  auto page = co_await state.store->query(filter, store::QueryOrder::NewestFirst, memory);
  if (!page) co_return tl::unexpected(internal(page.error()));
  if (page->braids.empty()) {
    co_return tl::unexpected(
        DispatchError{codes::kNotFound, "No braid with hash: " + quoted_value(p->hash.view()), {}});
  }
  const Braid& newest = page->braids.front();
  // Only the newest braid counts: when the caller may not read it, the call is refused even if an
  // older braid with the same hash is readable.
  if (auto refused = check_braid_privacy_access(newest, caller)) co_return tl::unexpected(std::move(*refused));
  co_return to_value(newest, memory);
}

boost::asio::awaitable<HandlerResult> handle_braid_query(const app::AppState& state, const Caller& caller,
                                                         nlohmann::json params, net::AnswerMemory& memory) {
  auto p = parse_params<QueryBraidsParams>(params);
  if (!p) co_return tl::unexpected(std::move(p.error()));
  auto page = co_await state.store->query(p->filter, p->order.value_or(store::QueryOrder::NewestFirst), memory);
  if (!page) co_return tl::unexpected(internal(page.error()));
  // The filtering runs after the store has chosen the page and before it becomes JSON, so the
  // answer may list fewer braids than the store returned, or none, without an error.
  access::keep_readable(page->braids, caller);
  co_return to_value(*page, memory);
}

boost::asio::awaitable<HandlerResult> handle_braid_delete(const app::AppState& state, const Caller& caller,
                                                          nlohmann::json params, net::AnswerMemory& memory) {
  auto p = parse_params<GetBraidParams>(params);
  if (!p) co_return tl::unexpected(std::move(p.error()));
  // Either answer is held before anything is removed: "false" is the
  // longer text.
  if (auto held = hold_answer(memory, nlohmann::json(false)); !held) co_return tl::unexpected(std::move(held.error()));
  // The caller goes along with the identifier because this handler makes no read check of its own,
  // unlike the two that get a braid.
  auto removal = access::remove_readable(*state.store, p->id, caller, memory);
  auto removed = co_await std::move(removal);
  if (!removed) co_return tl::unexpected(store_failure(removed.error()));
  // Either value fits the room held above: "false" reserved 5 bytes of text and "true" needs 4.
  co_return nlohmann::json(*removed);
}

}  // namespace corvane::service::jsonrpc

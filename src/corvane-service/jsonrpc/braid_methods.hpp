#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "corvane-core/braid/braid.hpp"
#include "corvane-store/store_error.hpp"
#include "corvane-service/access/privacy.hpp"
#include "corvane-service/jsonrpc/dispatch_outcome.hpp"
#include "corvane-service/jsonrpc/method_handler.hpp"

namespace corvane::service::jsonrpc {

// "braid.create": makes the braid of the given content, folds the loose
// members into its metadata, applies "source_gate", "was_generated_by" and
// "witness" to the built braid, stores it and answers its JSON form. A
// stored braid of the same identifier that the caller may not read is not
// replaced: the call is refused as reading it would be.
boost::asio::awaitable<HandlerResult> handle_braid_create(const app::AppState& state, const Caller& caller,
                                                          nlohmann::json params, net::AnswerMemory& memory);
// "braid.get": the braid by identifier, behind its privacy terms.
boost::asio::awaitable<HandlerResult> handle_braid_get(const app::AppState& state, const Caller& caller,
                                                       nlohmann::json params, net::AnswerMemory& memory);
// "braid.get_by_hash": the newest braid with the content hash, behind its
// privacy terms like "braid.get".
boost::asio::awaitable<HandlerResult> handle_braid_get_by_hash(const app::AppState& state, const Caller& caller,
                                                               nlohmann::json params, net::AnswerMemory& memory);
// "braid.query": one page; braids the caller may not read are left out,
// the total and the more-follows flag stay the store's.
boost::asio::awaitable<HandlerResult> handle_braid_query(const app::AppState& state, const Caller& caller,
                                                         nlohmann::json params, net::AnswerMemory& memory);
// "braid.delete": whether the store removed a braid; a braid the caller
// may not read is left stored and answered as one that is not (false).
boost::asio::awaitable<HandlerResult> handle_braid_delete(const app::AppState& state, const Caller& caller,
                                                          nlohmann::json params, net::AnswerMemory& memory);

// The privacy rule of every read (access/privacy.hpp) as a method's error:
// none when the caller may read the braid, else the -32001 refusal with the
// rule's text.
[[nodiscard]] std::optional<DispatchError> check_braid_privacy_access(const core::braid::Braid& braid,
                                                                      const Caller& caller);
// A read's refusal as a method's error: -32001 with the refusal's text.
[[nodiscard]] DispatchError refusal_error(access::ReadRefusal refusal);

// Stores a braid a method made for the caller, unless a stored braid of its
// identifier is one the caller may not read (which the store would
// replace): that call is refused as reading the stored braid would be, and
// nothing is stored. What the braid holds is taken from `memory` while it
// is stored, and what the store holds while it stores is drawn from it too
// (access::put_replacing_readable): a refused take leaves nothing stored,
// and the dispatcher answers "server busy". Other store failures as
// store_failure() answers them. A method calls it once its answer is held
// (answer_hold.hpp).
[[nodiscard]] boost::asio::awaitable<tl::expected<void, DispatchError>> store_for(const app::AppState& state,
                                                                                Caller caller,
                                                                                const core::braid::Braid& braid,
                                                                                core::memory::Allowance& memory);

// A store's failure to change something as a method's error: a braid too
// large to be stored is the caller's, -32602 "Invalid params: " and the
// store's text; any other is an internal error.
[[nodiscard]] DispatchError store_failure(const store::StoreError& error);

}  // namespace corvane::service::jsonrpc

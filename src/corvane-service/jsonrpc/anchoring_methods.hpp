#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "corvane-service/jsonrpc/dispatch_outcome.hpp"
#include "corvane-service/jsonrpc/method_handler.hpp"

namespace corvane::service::jsonrpc {

// The four methods describe a stored braid for the ledger service; none of
// them talks to the ledger, checks a signature against a key, changes the
// braid or stores anything, and their answers say only what was looked at.
// A braid the caller may not read is refused like "braid.get" refuses it.

// "braid.commit": the braid as a ledger commit for a chain.
boost::asio::awaitable<HandlerResult> handle_braid_commit(const app::AppState& state, const Caller& caller,
                                                          nlohmann::json params, net::AnswerMemory& memory);
// "braid.anchor": the braid's anchor preimage for a branch, prepared (not
// anchored).
boost::asio::awaitable<HandlerResult> handle_braid_anchor(const app::AppState& state, const Caller& caller,
                                                          nlohmann::json params, net::AnswerMemory& memory);
// "anchoring.anchor": an anchor request for a chain, prepared.
boost::asio::awaitable<HandlerResult> handle_anchor_braid(const app::AppState& state, const Caller& caller,
                                                          nlohmann::json params, net::AnswerMemory& memory);
// "anchoring.verify": whether the braid carries a signature witness; the
// signature is not verified and no ledger is asked, so "anchored" is false.
boost::asio::awaitable<HandlerResult> handle_verify_anchor(const app::AppState& state, const Caller& caller,
                                                           nlohmann::json params, net::AnswerMemory& memory);

}  // namespace corvane::service::jsonrpc

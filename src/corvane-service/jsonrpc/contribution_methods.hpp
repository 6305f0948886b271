#pragma once

// Work that other services report is kept as braids. Every method here
// follows the recording rules of recording.hpp.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "corvane-service/jsonrpc/dispatch_outcome.hpp"
#include "corvane-service/jsonrpc/method_handler.hpp"

namespace corvane::service::jsonrpc {

// "contribution.record" (alias "attribution.add_contribution"): one
// contribution record becomes one braid through the factory, attributed to
// the contributing agent; answers the stored braid.
boost::asio::awaitable<HandlerResult> handle_record_contribution(const app::AppState& state, const Caller& caller,
                                                                 nlohmann::json params, net::AnswerMemory& memory);
// "contribution.record_session": one braid per contribution of the
// session; answers {braid_ids, braids_created, session_id}.
boost::asio::awaitable<HandlerResult> handle_record_session(const app::AppState& state, const Caller& caller,
                                                            nlohmann::json params, net::AnswerMemory& memory);
// "contribution.record_dehydration": one braid per operation of the
// dehydration summary, or one Merkle-root braid when it lists none; every
// braid carries the summary's family attributes.
boost::asio::awaitable<HandlerResult> handle_record_dehydration(const app::AppState& state, const Caller& caller,
                                                                nlohmann::json params, net::AnswerMemory& memory);
// "contribution.record_provenance": one braid per vertex of the reporting
// service's session graph (content hash "provenance:{source}:{session}[:
// {vertex}]"), or one placeholder braid "provenance:{source}:empty".
boost::asio::awaitable<HandlerResult> handle_record_provenance(const app::AppState& state, const Caller& caller,
                                                               nlohmann::json params, net::AnswerMemory& memory);

}  // namespace corvane::service::jsonrpc

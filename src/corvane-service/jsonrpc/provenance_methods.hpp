#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "corvane-query/provenance_graph.hpp"
#include "corvane-service/jsonrpc/dispatch_outcome.hpp"
#include "corvane-service/jsonrpc/method_handler.hpp"

namespace corvane::service::jsonrpc {

// "provenance.graph": the derivation ancestry of an entity, without the
// braids the caller may not read.
boost::asio::awaitable<HandlerResult> handle_provenance_graph(const app::AppState& state, const Caller& caller,
                                                              nlohmann::json params, net::AnswerMemory& memory);
// "provenance.export_provo": one stored braid as a PROV-O document; a braid
// the caller may not read is refused like "braid.get" refuses it.
boost::asio::awaitable<HandlerResult> handle_export_provo(const app::AppState& state, const Caller& caller,
                                                          nlohmann::json params, net::AnswerMemory& memory);
// "provenance.export_graph_provo": a whole provenance graph as a PROV-O
// document, without the braids the caller may not read.
boost::asio::awaitable<HandlerResult> handle_export_graph_provo(const app::AppState& state, const Caller& caller,
                                                                nlohmann::json params, net::AnswerMemory& memory);

}  // namespace corvane::service::jsonrpc

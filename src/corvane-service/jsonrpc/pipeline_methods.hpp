#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "corvane-service/jsonrpc/dispatch_outcome.hpp"
#include "corvane-service/jsonrpc/method_handler.hpp"

namespace corvane::service::jsonrpc {

// "pipeline.attribute": one braid per agent summary ("pipeline:{session}:
// {agent}", attributed to that agent, with its weight and the session's
// agent), then a flat SHA-256 over the recorded identifiers in order
// ("dehydration_merkle_root", hex), "commit_ref" "corvane:pipeline:{session}:
// {first 16 digits}" and "braid_ref" the first identifier. Signs nothing and
// calls no peer.
boost::asio::awaitable<HandlerResult> handle_pipeline_attribute(const app::AppState& state, const Caller& caller,
                                                                nlohmann::json params, net::AnswerMemory& memory);

}  // namespace corvane::service::jsonrpc

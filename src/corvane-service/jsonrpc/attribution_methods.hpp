#pragma once

#include <cstdint>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "corvane-factory/attribution_chain.hpp"
#include "corvane-service/jsonrpc/dispatch_outcome.hpp"
#include "corvane-service/jsonrpc/method_handler.hpp"

namespace corvane::service::jsonrpc {

// "attribution.chain": the chain of the braid with the hash, with the
// caller's maximum depth and decay factor.
boost::asio::awaitable<HandlerResult> handle_attribution_chain(const app::AppState& state, const Caller& caller,
                                                               nlohmann::json params, net::AnswerMemory& memory);
// "attribution.calculate_rewards": {"agent","amount","role","share"} per
// contributor in chain order, amount = share × value.
boost::asio::awaitable<HandlerResult> handle_calculate_rewards(const app::AppState& state, const Caller& caller,
                                                               nlohmann::json params, net::AnswerMemory& memory);
// "attribution.top_contributors": {"agent","role","share"} per contributor,
// largest share first (stable), at most the limit.
boost::asio::awaitable<HandlerResult> handle_top_contributors(const app::AppState& state, const Caller& caller,
                                                              nlohmann::json params, net::AnswerMemory& memory);
// "attribution.witness": stores an attestation braid by the witness agent
// naming the attested braid, and answers its summary.
boost::asio::awaitable<HandlerResult> handle_attribution_witness(const app::AppState& state, const Caller& caller,
                                                                 nlohmann::json params, net::AnswerMemory& memory);

// The ranking of top_contributors: indices of `shares` in descending IEEE
// 754 total order of their keys (a non-finite share counts 0, since it is
// written as null), equal keys in their given order.
[[nodiscard]] std::vector<std::size_t> rank_by_share(const std::vector<double>& shares);

}  // namespace corvane::service::jsonrpc

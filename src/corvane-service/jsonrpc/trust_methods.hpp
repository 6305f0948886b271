#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "corvane-service/jsonrpc/dispatch_outcome.hpp"
#include "corvane-service/jsonrpc/method_handler.hpp"

namespace corvane::service::jsonrpc {

// "trust.event": stores the cross-gate trust event as a braid attributed to
// its origin agent, with the gateway's signature (recorded, not verified)
// as witness when one is given, and answers the braid.
boost::asio::awaitable<HandlerResult> handle_trust_event(const app::AppState& state, const Caller& caller,
                                                         nlohmann::json params, net::AnswerMemory& memory);

// Why `text` is not canonical standard padded Base64 (for example "Invalid
// symbol 33, offset 4."); meant for texts the canonical decoder refused.
[[nodiscard]] std::string describe_base64_fault(std::string_view text);

}  // namespace corvane::service::jsonrpc

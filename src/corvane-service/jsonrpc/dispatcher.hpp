#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "corvane-service/gate/method_gate.hpp"
#include "corvane-service/jsonrpc/dispatch_outcome.hpp"
#include "corvane-service/jsonrpc/response.hpp"

namespace corvane::service::app {
struct AppState;
}

namespace corvane::service::jsonrpc {

// Runs one request from its raw value: notification test, request reader
// (-32700 with id null), version check (-32600), name normalisation, alias,
// the method gate on the canonical (else normalised) name, table lookup
// (-32601 with the name as sent), the handler. None for a notification.
// `origin` is where the transport's accepting socket saw the caller.
[[nodiscard]] boost::asio::awaitable<std::optional<JsonRpcResponse>> process_single(
    const app::AppState& state, nlohmann::json raw, gate::ConnectionOrigin origin = gate::ConnectionOrigin::Loopback);

// Steps from normalisation to the handler's outcome, for a method name as
// sent and its params. The reserved credential members are read here and
// then taken out of the params before any handler sees them.
[[nodiscard]] boost::asio::awaitable<DispatchOutcome> dispatch_classified(
    const app::AppState& state, const std::string& method, nlohmann::json params,
    gate::ConnectionOrigin origin = gate::ConnectionOrigin::Loopback);

// Once the answers of a batch hold more than this many bytes, its remaining
// elements are not run: each request among them is answered -32603
// kBatchLimitMessage instead (notifications are dropped).
inline constexpr std::size_t kBatchAnswerLimit = 8 * 1024 * 1024;
inline constexpr std::string_view kBatchLimitMessage = "batch answer exceeds 8 MiB; request not run";

// A body that is already a parsed JSON value: a batch (array) or one
// request. Answers the JSON text to send, or none when nothing is answered
// (notifications only). `caller_gone`, when given, is asked before each
// element of a batch: once it answers true (the connection has failed) the
// caller can no longer receive the answer, and the rest of the batch is not
// run. A caller that has only stopped sending is still there. `holding`,
// when given, is told as the answer grows what it holds at that moment (an
// element's value tree and the text written so far), so that it can be
// charged while it lives.
[[nodiscard]] boost::asio::awaitable<std::optional<std::string>> handle_jsonrpc_value(
    const app::AppState& state, nlohmann::json body, gate::ConnectionOrigin origin = gate::ConnectionOrigin::Loopback,
    std::function<bool()> caller_gone = {}, std::function<void(std::size_t)> holding = {});

}  // namespace corvane::service::jsonrpc

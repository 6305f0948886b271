#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "corvane-core/memory/allowance.hpp"
#include "corvane-service/gate/method_gate.hpp"
#include "corvane-service/jsonrpc/dispatch_outcome.hpp"
#include "corvane-service/jsonrpc/response.hpp"
#include "corvane-service/net/answer_memory.hpp"

namespace corvane::service::app {
struct AppState;
}

namespace corvane::service::jsonrpc {

// Called once a request's id is read, before its method runs: gives the
// answer's memory the front end's plan for holding its text (see
// net::AnswerMemory::plan_text), for methods that hold their answer before
// they change anything (answer_hold.hpp).
using TextPlanFor = std::function<void(const nlohmann::json& id, net::AnswerMemory& answer)>;

// Runs one request from its raw value: notification test, request reader
// (-32700 with id null), version check (-32600), name normalisation, alias,
// the method gate on the canonical (else normalised) name, table lookup
// (-32601 with the name as sent), the handler. None for a notification.
// `origin` is where the transport's accepting socket saw the caller;
// `memory` is what the answer may take as it is built.
[[nodiscard]] boost::asio::awaitable<std::optional<JsonRpcResponse>> process_single(
    const app::AppState& state, nlohmann::json raw, gate::ConnectionOrigin origin, net::AnswerMemory& memory,
    const TextPlanFor& plan_for = {});

// Steps from normalisation to the handler's outcome, for a method name as
// sent and its params. The reserved credential members are read here and
// then taken out of the params before any handler sees them. A name longer
// than a refusal quotes is put in lower case where it stands, never copied.
[[nodiscard]] boost::asio::awaitable<DispatchOutcome> dispatch_classified(
    const app::AppState& state, std::string method, nlohmann::json params, gate::ConnectionOrigin origin,
    net::AnswerMemory& memory);

// The answer in place of one whose memory was refused: -32603 "server
// busy, retry later" with the request's id.
[[nodiscard]] JsonRpcResponse busy(nlohmann::json id);

// Appends `response`'s text to `out`, in its place an error with the same
// id when it does not fit. What its value tree holds is settled with
// `element` first (a small result built without drawing is taken now),
// then its text is written within `bounds`, each growth taken from
// `text`. When memory is refused the error is refused_memory() of the one
// refused (answer_hold.hpp); when the text passes the limit, -32603
// `over_limit`. What was written of the answer is cut, and the error,
// short, is written without drawing, into the room the bounds keep free
// for it in a batch.
void append_answer(std::string& out, JsonRpcResponse&& response, net::AnswerMemory& element, net::AnswerMemory& text,
                   TextBounds bounds, std::string_view over_limit);

// The room held for an answer's text before its method changed something:
// the capacity `out` grows to for it, and what is kept free past it.
struct HeldText {
  std::size_t capacity = 0;  // none held
  std::size_t keep_free = 0;
};
// Holds room in `out` for `bytes` more text and `keep_free` past them,
// reserved on `text` as the bounded writer would draw it: Held, or Busy
// when the budget has no room, TooLarge past `limit`.
[[nodiscard]] HeldText hold_text_of(const std::string& out, std::size_t bytes, std::size_t keep_free,
                                    std::size_t limit, net::AnswerMemory& text, net::AnswerMemory::TextRoom& room);
// Writes the response into the room held for it, drawing nothing more:
// false, with `out` unchanged, when none was held or it does not fit (it
// is then written as append_answer writes any answer).
[[nodiscard]] bool append_held_answer(std::string& out, const JsonRpcResponse& response, const HeldText& held,
                                      net::AnswerMemory& text);

// The answer text of one request that is not a batch, at most `limit`
// bytes (past it, -32603 `over_limit` with its id); none for a
// notification. What the answer holds is drawn from `memory` as it is
// built, and its text stays held there when it is answered: the caller
// gives it back once written. What the request's parsed form holds in
// `memory` (`parsed`) is given back once it has run.
[[nodiscard]] boost::asio::awaitable<std::optional<std::string>> answer_request(
    const app::AppState& state, nlohmann::json raw, gate::ConnectionOrigin origin,
    const std::shared_ptr<net::ConnectionMemory>& memory,
    std::size_t parsed, std::size_t limit, std::string_view over_limit);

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
// run. A caller that has only stopped sending is still there.
//
// The answer draws on `memory` as it grows (each element's pages, value
// tree and text); its text stays held there when it is answered, and the
// caller gives it back once written. Before a batch runs, room for each of
// its answers in the shortest form (an error with its id) is kept: out of
// what `memory` holds for the body's parsed form (`parsed`, counting the
// records read from it, which a batch reads one element at a time), and
// drawn beyond it. When that is refused the whole batch is answered busy()
// with a null id, and nothing of it runs. Then an element whose answer is
// refused memory is answered busy() with its id. None: the answer draws on
// a budget of the default size of its own.
[[nodiscard]] boost::asio::awaitable<std::optional<std::string>> handle_jsonrpc_value(
    const app::AppState& state, nlohmann::json body, gate::ConnectionOrigin origin = gate::ConnectionOrigin::Loopback,
    std::function<bool()> caller_gone = {}, std::shared_ptr<net::ConnectionMemory> memory = nullptr,
    std::size_t parsed = 0);

}  // namespace corvane::service::jsonrpc

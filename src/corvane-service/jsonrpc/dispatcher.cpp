#include "corvane-service/jsonrpc/dispatcher.hpp"

// g++ 12 reports the coroutine frame's own sized operator delete as
// mismatched with the operator new that allocated the frame (a false
// positive on Asio's awaitable frames after inlining).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "corvane-core/trace/task_executor.hpp"
#include "corvane-service/access/credentials.hpp"
#include "corvane-service/app/app_state.hpp"
#include "corvane-service/jsonrpc/error_codes.hpp"
#include "corvane-service/jsonrpc/registry.hpp"
#include "corvane-service/jsonrpc/request.hpp"
#include "corvane-core/encoding/json_footprint.hpp"

namespace corvane::service::jsonrpc {

boost::asio::awaitable<DispatchOutcome> dispatch_classified(const app::AppState& state, const std::string& method,
                                                            nlohmann::json params, gate::ConnectionOrigin origin) {
  const std::string normalized = normalize_method(method);
  const auto canonical = resolve_alias(normalized);
  gate::CallerContext context = access::caller_context_from_params(params);
  context.origin = origin;
  if (auto pass = state.method_gate->check(canonical ? *canonical : std::string_view(normalized), context); !pass) {
    co_return Rejection{pass.error().code, std::move(pass.error().message)};
  }
  const MethodHandler handler = find_handler_normalized(normalized);
  if (handler == nullptr) co_return Rejection{codes::kMethodNotFound, "Method not found: " + method};

  Caller caller = access::caller_from_params(*state.method_gate, params);
  caller.origin = origin;
  access::strip_reserved(params);
  co_return outcome_of(co_await handler(state, caller, std::move(params)));
}

boost::asio::awaitable<std::optional<JsonRpcResponse>> process_single(const app::AppState& state,
                                                                      nlohmann::json raw,
                                                                      gate::ConnectionOrigin origin) {
  const bool notification = is_notification(raw);
  auto request = read_request(std::move(raw));
  if (!request) {
    co_return JsonRpcResponse::failure(nullptr, codes::kParseError, "Parse error: " + request.error().message());
  }
  if (notification) co_return std::nullopt;
  if (request->jsonrpc != "2.0") {
    co_return into_response(Rejection{codes::kInvalidRequest, "Invalid JSON-RPC version, expected \"2.0\""},
                            std::move(request->id));
  }
  DispatchOutcome outcome =
      co_await dispatch_classified(state, request->method, std::move(request->params), origin);
  co_return into_response(std::move(outcome), std::move(request->id));
}

namespace {

// The module whose span every call runs in.
constexpr std::string_view kHandlerTarget = "corvane_service::handlers::jsonrpc";

// The answer to a batch element left out past the answer limit: an error
// with its id, or none for a notification.
std::optional<JsonRpcResponse> not_run(nlohmann::json element) {
  if (is_notification(element)) return std::nullopt;
  auto request = read_request(std::move(element));
  return JsonRpcResponse::failure(request ? std::move(request->id) : nlohmann::json(nullptr), codes::kInternalError,
                                  std::string(kBatchLimitMessage));
}

// What an answer's value tree holds, told to `holding` beside the text
// written so far; nothing when nobody asks.
std::size_t report_tree(const std::function<void(std::size_t)>& holding, const JsonRpcResponse& response,
                        std::size_t written) {
  if (!holding) return 0;
  const std::size_t tree = response.result ? core::encoding::json_footprint(*response.result) : 0;
  holding(written + tree);
  return tree;
}

boost::asio::awaitable<std::optional<std::string>> handle_body(const app::AppState& state, nlohmann::json body,
                                                               gate::ConnectionOrigin origin,
                                                               std::function<bool()> caller_gone,
                                                               std::function<void(std::size_t)> holding) {
  std::string out;
  if (!body.is_array()) {
    auto response = co_await process_single(state, std::move(body), origin);
    if (!response) co_return std::nullopt;
    const std::size_t tree = report_tree(holding, *response, 0);
    append_response(out, *response);
    if (holding) holding(tree + out.size());
    co_return out;
  }
  if (body.empty()) {
    append_response(out, JsonRpcResponse::failure(nullptr, codes::kInvalidRequest, "Invalid Request: empty batch"));
    co_return out;
  }
  // Elements run one after another, each finished before the next starts;
  // answers are written as they come, in element order. Past the answer
  // limit the rest is answered without running; for a caller that has gone
  // nothing more is run or answered.
  bool any = false;
  out.push_back('[');
  for (auto& element : body) {
    if (caller_gone && caller_gone()) co_return std::nullopt;
    std::optional<JsonRpcResponse> response;
    if (out.size() <= kBatchAnswerLimit) {
      response = co_await process_single(state, std::move(element), origin);
    } else {
      response = not_run(std::move(element));
    }
    if (!response) continue;
    const std::size_t tree = report_tree(holding, *response, out.size());
    if (any) out.push_back(',');
    append_response(out, *response);
    if (holding) holding(tree + out.size());
    any = true;
  }
  if (!any) co_return std::nullopt;
  out.push_back(']');
  co_return out;
}

}  // namespace

// Records written during the call (the gate's warnings, the handlers'
// events) carry the call's span; without info records it runs without one.
boost::asio::awaitable<std::optional<std::string>> handle_jsonrpc_value(const app::AppState& state,
                                                                       nlohmann::json body,
                                                                       gate::ConnectionOrigin origin,
                                                                       std::function<bool()> caller_gone,
                                                                       std::function<void(std::size_t)> holding) {
  auto span = core::trace::Span::open(core::trace::Level::info, kHandlerTarget, "handle_jsonrpc");
  auto call = handle_body(state, std::move(body), origin, std::move(caller_gone), std::move(holding));
  if (!span) co_return co_await std::move(call);
  auto traced = core::trace::in_span(std::move(span), std::move(call));
  co_return co_await std::move(traced);
}

}  // namespace corvane::service::jsonrpc

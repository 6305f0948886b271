#include "corvane-service/jsonrpc/tools_methods.hpp"

// g++ 12 reports the coroutine frame's own sized operator delete as
// mismatched with the operator new that allocated the frame (a false
// positive on Asio's awaitable frames after inlining).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <fmt/format.h>

#include "corvane-core/encoding/json_text_size.hpp"
#include "corvane-core/encoding/messages.hpp"
#include "corvane-service/access/credentials.hpp"
#include "corvane-service/app/app_state.hpp"
#include "corvane-service/jsonrpc/error_codes.hpp"
#include "corvane-service/jsonrpc/params.hpp"
#include "corvane-service/jsonrpc/registry.hpp"
#include "corvane-service/jsonrpc/tool_descriptors.hpp"
#include "corvane-service/jsonrpc/tools_params.hpp"

namespace corvane::service::jsonrpc {

using core::encoding::messages::quoted_value;

namespace {

nlohmann::json wrap(nlohmann::json result) {
  nlohmann::json item = nlohmann::json::object();
  item["text"] = std::move(result);
  item["type"] = "text";
  nlohmann::json out = nlohmann::json::object();
  out["content"] = nlohmann::json::array();
  out["content"].push_back(std::move(item));
  out["isError"] = false;
  return out;
}

}  // namespace

boost::asio::awaitable<HandlerResult> handle_tools_list(const app::AppState&, const Caller&, nlohmann::json, net::AnswerMemory&) {
  nlohmann::json tools = nlohmann::json::array();
  for (const McpTool& tool : mcp_tools()) tools.push_back(to_value(tool));
  co_return nlohmann::json{{"tools", std::move(tools)}};
}

boost::asio::awaitable<HandlerResult> handle_tools_call(const app::AppState& state, const Caller& caller,
                                                        nlohmann::json params, net::AnswerMemory& memory) {
  auto call = parse_params<ToolCallParams>(params);
  if (!call) co_return tl::unexpected(std::move(call.error()));

  // A call of "tools.call" is unwrapped here rather than run recursively,
  // so the nesting is bounded and costs no stack.
  int wraps = 1;
  MethodHandler handler = nullptr;
  while (true) {
    handler = find_handler(call->name);
    if (handler == nullptr) {
      co_return tl::unexpected(
          DispatchError{codes::kMethodNotFound, "Tool not found: " + quoted_value(call->name), {}});
    }
    if (handler != &handle_tools_call) break;
    if (wraps >= kMaxToolCallNesting) {
      co_return tl::unexpected(DispatchError{
          codes::kInvalidParams, fmt::format("Invalid params: tools.call nested more than {} deep", kMaxToolCallNesting),
          {}});
    }
    // The inner call reads its own params, with its own credentials taken
    // out, exactly as the inner handler would.
    nlohmann::json inner = std::move(call->arguments);
    access::strip_reserved(inner);
    call = parse_params<ToolCallParams>(inner);
    if (!call) co_return tl::unexpected(std::move(call.error()));
    ++wraps;
  }

  // The method sees the credentials inside "arguments" only; the origin is
  // the request's.
  nlohmann::json arguments = std::move(call->arguments);
  Caller inner_caller = access::caller_from_params(*state.method_gate, arguments);
  inner_caller.origin = caller.origin;
  access::strip_reserved(arguments);
  // A method that changes something holds its answer's text before it
  // does (answer_hold.hpp): the wrapping written around its result is held
  // with it, so that the answer of a change made still fits what was held.
  // (The wrapping's few value nodes are not drawn: what the answer holds
  // is settled to the method's result when it is held.)
  if (auto outer = memory.text_plan()) {
    const std::size_t wrapping =
        static_cast<std::size_t>(wraps) *
        (core::encoding::json_text_size(wrap(nlohmann::json())) - core::encoding::json_text_size(nlohmann::json()));
    memory.plan_text([outer = std::move(outer), wrapping](std::size_t bytes) { return outer(bytes + wrapping); },
                     memory.too_large_text());
  }
  auto pending = handler(state, inner_caller, std::move(arguments), memory);
  HandlerResult result = co_await std::move(pending);
  if (!result) co_return tl::unexpected(std::move(result.error()));
  nlohmann::json out = std::move(*result);
  for (int i = 0; i < wraps; ++i) out = wrap(std::move(out));
  co_return out;
}

}  // namespace corvane::service::jsonrpc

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
#include "corvane-service/jsonrpc/answer_hold.hpp"
#include "corvane-service/jsonrpc/error_codes.hpp"
#include "corvane-service/jsonrpc/registry.hpp"
#include "corvane-service/jsonrpc/request.hpp"
#include "corvane-core/encoding/json_drop.hpp"
#include "corvane-core/encoding/json_footprint.hpp"
#include "corvane-core/encoding/json_text_writer.hpp"
#include "corvane-core/encoding/messages.hpp"

namespace corvane::service::jsonrpc {

using core::encoding::messages::quoted_value;

boost::asio::awaitable<DispatchOutcome> dispatch_classified(const app::AppState& state, std::string method,
                                                            nlohmann::json params, gate::ConnectionOrigin origin,
                                                            net::AnswerMemory& memory) {
  // What a refusal quotes of a long name as it was sent is kept before the
  // name is put in lower case where it stands; a short one is copied.
  const bool long_name = method.size() > core::encoding::messages::kQuotedLimit;
  const std::string sent = long_name ? quoted_value(method) : std::string();
  const std::string normalized = long_name ? normalize_method(std::move(method)) : normalize_method(method);
  const auto canonical = resolve_alias(normalized);
  gate::CallerContext context = access::caller_context_from_params(params);
  context.origin = origin;
  if (auto pass = state.method_gate->check(canonical ? *canonical : std::string_view(normalized), context); !pass) {
    co_return Rejection{pass.error().code, std::move(pass.error().message)};
  }
  const MethodHandler handler = find_handler_normalized(normalized);
  if (handler == nullptr) {
    co_return Rejection{codes::kMethodNotFound, "Method not found: " + (long_name ? sent : method)};
  }

  Caller caller = access::caller_from_params(*state.method_gate, params);
  caller.origin = origin;
  access::strip_reserved(params);
  HandlerResult result = co_await handler(state, caller, std::move(params), memory);
  // What the handler built after its memory was refused is incomplete;
  // only an error that names what the call changed before it stopped
  // (its data) is answered as it is, so that the caller learns of it.
  const bool tells_changes = !result && !result.error().data_members.is_null();
  if (memory.refused() && !tells_changes) {
    if (result) core::encoding::drop_json(*result);
    co_return refused_memory(memory);
  }
  co_return outcome_of(std::move(result));
}

boost::asio::awaitable<std::optional<JsonRpcResponse>> process_single(const app::AppState& state,
                                                                      nlohmann::json raw,
                                                                      gate::ConnectionOrigin origin,
                                                                      net::AnswerMemory& memory,
                                                                      const TextPlanFor& plan_for) {
  const bool notification = is_notification(raw);
  auto request = read_request(std::move(raw));
  if (!request) {
    co_return JsonRpcResponse::failure(nullptr, codes::kParseError, "Parse error: " + request.error().message());
  }
  if (notification) co_return std::nullopt;
  if (plan_for) plan_for(request->id, memory);
  if (request->jsonrpc != "2.0") {
    co_return into_response(Rejection{codes::kInvalidRequest, "Invalid JSON-RPC version, expected \"2.0\""},
                            std::move(request->id));
  }
  DispatchOutcome outcome =
      co_await dispatch_classified(state, std::move(request->method), std::move(request->params), origin, memory);
  co_return into_response(std::move(outcome), std::move(request->id));
}

JsonRpcResponse busy(nlohmann::json id) {
  return JsonRpcResponse::failure(std::move(id), codes::kInternalError, std::string(net::kBusyText));
}

namespace {

// What an answer's value trees hold: its result, or its error's data.
std::size_t tree_of(const JsonRpcResponse& response) {
  std::size_t bytes = response.result ? core::encoding::json_footprint(*response.result) : 0;
  if (response.error && response.error->data) bytes += core::encoding::json_footprint(*response.error->data);
  return bytes;
}

}  // namespace

namespace {

// The capacity `out` grows to, as the bounded writer grows it, to take
// `need` bytes in all.
std::size_t grown_capacity(const std::string& out, std::size_t need) {
  return need <= out.capacity() ? out.capacity() : std::max(need, 2 * out.capacity());
}

}  // namespace

bool append_held_answer(std::string& out, const JsonRpcResponse& response, const HeldText& held,
                        net::AnswerMemory& text) {
  if (held.capacity == 0) return false;
  const std::size_t need = out.size() + response_text_size(response) + held.keep_free;
  if (need > held.capacity) return false;
  // Grown once, from what was reserved for it: writing it draws nothing.
  if (held.capacity > out.capacity()) {
    if (!text.take(held.capacity - out.capacity())) return false;
    out.reserve(held.capacity);
  }
  append_response(out, response);
  return true;
}

HeldText hold_text_of(const std::string& out, std::size_t bytes, std::size_t keep_free, std::size_t limit,
                      net::AnswerMemory& text, net::AnswerMemory::TextRoom& room) {
  if (bytes > limit) {
    room = net::AnswerMemory::TextRoom::TooLarge;
    return {};
  }
  const std::size_t capacity = grown_capacity(out, out.size() + bytes + keep_free);
  if (!text.reserve(capacity - out.capacity())) {
    room = net::AnswerMemory::TextRoom::Busy;
    return {};
  }
  room = net::AnswerMemory::TextRoom::Held;
  return HeldText{capacity, keep_free};
}

void append_answer(std::string& out, JsonRpcResponse&& response, net::AnswerMemory& element, net::AnswerMemory& text,
                   TextBounds bounds, std::string_view over_limit) {
  bounds.memory = &text;
  const std::size_t mark = out.size();
  const bool held = element.settle(tree_of(response));
  if (held && append_response_within(out, response, bounds)) return;
  const bool past_limit = held && out.size() > bounds.limit;
  out.resize(mark);
  JsonRpcResponse instead;
  if (past_limit) {
    instead = JsonRpcResponse::failure(std::move(response.id), codes::kInternalError, std::string(over_limit));
  } else {
    // Refused the tree's room, or its text's.
    instead = into_response(DispatchOutcome(std::in_place_index<1>, refused_memory(held ? text : element)),
                            std::move(response.id));
  }
  response = {};
  element.give_back(element.taken());
  append_response(out, instead);
}

boost::asio::awaitable<std::optional<std::string>> answer_request(const app::AppState& state, nlohmann::json raw,
                                                                  gate::ConnectionOrigin origin,
                                                                  const std::shared_ptr<net::ConnectionMemory>& memory,
                                                                  std::size_t parsed, std::size_t limit,
                                                                  std::string_view over_limit) {
  auto text = std::make_shared<net::AnswerMemory>(memory);
  auto element = std::make_shared<net::AnswerMemory>(memory);
  std::string out;
  // A method that changes something holds its answer's text before it
  // does: the text written alone, within the limit.
  HeldText held;
  const TextPlanFor plan_for = [&](const nlohmann::json& id, net::AnswerMemory& answer) {
    answer.plan_text(
        [&, envelope = success_envelope_size(id)](std::size_t bytes) {
          net::AnswerMemory::TextRoom room{};
          held = hold_text_of(out, bytes + envelope, 0, limit, *text, room);
          return room;
        },
        std::string(over_limit));
  };
  auto response = co_await process_single(state, std::move(raw), origin, *element, plan_for);
  memory->shrink(parsed);
  if (!response) co_return std::nullopt;
  if (!append_held_answer(out, *response, held, *text)) {
    out.clear();
    append_answer(out, std::move(*response), *element, *text, TextBounds{.limit = limit}, over_limit);
  }
  text->keep();
  co_return out;
}

namespace {

// The module whose span every call runs in.
constexpr std::string_view kHandlerTarget = "corvane_service::handlers::jsonrpc";

// The id a batch element is answered with, without reading it: its "id"
// member, or the fourth element of the positional form; null otherwise.
const nlohmann::json& id_of(const nlohmann::json& element) {
  static const nlohmann::json kNull;
  if (element.is_object()) {
    if (auto it = element.find("id"); it != element.end()) return *it;
  } else if (element.is_array() && element.size() == 4) {
    return element[3];
  }
  return kNull;
}

// The most the shortest answer of a batch element takes, with the comma
// before it: an error of a fixed message with its id.
constexpr std::size_t kErrorAnswer = 200;
static_assert(kBatchLimitMessage.size() + 64 <= kErrorAnswer && net::kBusyText.size() + 64 <= kErrorAnswer &&
              kRefusedMemoryTextMax + 64 <= kErrorAnswer);

std::size_t shortest_answer(const nlohmann::json& element, std::string& scratch) {
  scratch.clear();
  core::encoding::JsonTextWriter(scratch).value(id_of(element));
  return kErrorAnswer + scratch.size();
}

// Takes a value apart element by element (drop_json) when it goes out of
// scope.
class DroppedJson {
 public:
  explicit DroppedJson(nlohmann::json& value) : value_(value) {}
  DroppedJson(const DroppedJson&) = delete;
  DroppedJson& operator=(const DroppedJson&) = delete;
  ~DroppedJson() { core::encoding::drop_json(value_); }

 private:
  nlohmann::json& value_;
};

// The answer to a batch element left out past the answer limit: an error
// with its id, or none for a notification.
std::optional<JsonRpcResponse> not_run(nlohmann::json element) {
  if (is_notification(element)) return std::nullopt;
  auto request = read_request(std::move(element));
  return JsonRpcResponse::failure(request ? std::move(request->id) : nlohmann::json(nullptr), codes::kInternalError,
                                  std::string(kBatchLimitMessage));
}

boost::asio::awaitable<std::optional<std::string>> handle_batch(const app::AppState& state, nlohmann::json body,
                                                                gate::ConnectionOrigin origin,
                                                                const std::function<bool()>& caller_gone,
                                                                const std::shared_ptr<net::ConnectionMemory>& memory,
                                                                std::size_t parsed) {
  // The batch goes element by element, however the call ends: the
  // elements not run when the caller has gone, the slots of those run.
  const DroppedJson dropped(body);
  std::string out;
  auto text = std::make_shared<net::AnswerMemory>(memory);
  // Room for every element's shortest answer comes first, so that an
  // element refused memory later can always be answered.
  std::vector<std::size_t> shortest;
  shortest.reserve(body.size());
  std::size_t room = 2;
  std::string scratch;
  for (const auto& element : body) {
    shortest.push_back(shortest_answer(element, scratch));
    room += shortest.back();
  }
  // The half of the parsed form's share held for the records read from it
  // is there already: a batch reads them one element at a time.
  if (!text->take(room - std::min(room, parsed / 2))) {
    co_return response_text(into_response(DispatchOutcome(std::in_place_index<1>, refused_memory(*text)), nullptr));
  }
  out.reserve(room);
  text->keep();

  // Elements run one after another, each finished before the next starts;
  // answers are written as they come, in element order. Past the answer
  // limit the rest is answered without running; for a caller that has gone
  // nothing more is run or answered.
  std::size_t keep_free = room - 1;
  bool any = false;
  out.push_back('[');
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (caller_gone && caller_gone()) co_return std::nullopt;
    auto element = std::make_shared<net::AnswerMemory>(memory);
    std::optional<JsonRpcResponse> response;
    // A method that changes something holds its answer's text before it
    // does: after the answers before it, with the comma before it, keeping
    // the room of the shortest answers still to come.
    HeldText held;
    const std::size_t keep_after = keep_free - shortest[i];
    const TextPlanFor plan_for = [&](const nlohmann::json& id, net::AnswerMemory& answer) {
      answer.plan_text(
          [&, envelope = success_envelope_size(id) + (any ? 1 : 0)](std::size_t bytes) {
            net::AnswerMemory::TextRoom room{};
            held = hold_text_of(out, bytes + envelope, keep_after, static_cast<std::size_t>(-1), *text, room);
            return room;
          },
          std::string(kBatchLimitMessage));
    };
    if (out.size() <= kBatchAnswerLimit) {
      response = co_await process_single(state, std::move(body[i]), origin, *element, plan_for);
    } else {
      response = not_run(std::move(body[i]));
    }
    keep_free = keep_after;
    if (!response) continue;
    if (any) out.push_back(',');
    if (!append_held_answer(out, *response, held, *text)) {
      append_answer(out, std::move(*response), *element, *text, TextBounds{.keep_free = keep_free},
                    kBatchLimitMessage);
    }
    any = true;
  }
  text->keep();
  if (!any) co_return std::nullopt;
  out.push_back(']');
  co_return out;
}

boost::asio::awaitable<std::optional<std::string>> handle_body(const app::AppState& state, nlohmann::json body,
                                                               gate::ConnectionOrigin origin,
                                                               std::function<bool()> caller_gone,
                                                               const std::shared_ptr<net::ConnectionMemory>& memory,
                                                               std::size_t parsed) {
  if (!body.is_array()) {
    co_return co_await answer_request(state, std::move(body), origin, memory, 0, static_cast<std::size_t>(-1),
                                      kBatchLimitMessage);
  }
  if (body.empty()) {
    co_return response_text(JsonRpcResponse::failure(nullptr, codes::kInvalidRequest, "Invalid Request: empty batch"));
  }
  co_return co_await handle_batch(state, std::move(body), origin, caller_gone, memory, parsed);
}

}  // namespace

// Records written during the call (the gate's warnings, the handlers'
// events) carry the call's span; without info records it runs without one.
boost::asio::awaitable<std::optional<std::string>> handle_jsonrpc_value(const app::AppState& state,
                                                                       nlohmann::json body,
                                                                       gate::ConnectionOrigin origin,
                                                                       std::function<bool()> caller_gone,
                                                                       std::shared_ptr<net::ConnectionMemory> memory,
                                                                       std::size_t parsed) {
  memory = net::memory_or_default(std::move(memory));
  auto span = core::trace::Span::open(core::trace::Level::info, kHandlerTarget, "handle_jsonrpc");
  auto call = handle_body(state, std::move(body), origin, std::move(caller_gone), memory, parsed);
  if (!span) co_return co_await std::move(call);
  auto traced = core::trace::in_span(std::move(span), std::move(call));
  co_return co_await std::move(traced);
}

}  // namespace corvane::service::jsonrpc

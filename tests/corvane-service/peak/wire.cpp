/*
 * Turns a call into the bytes a listener expects, and reads the whole answer back into success,
 * error or none. Both directions branch on the call's variant: JSON-RPC goes as an HTTP POST or a
 * line, REST as an HTTP request, a typed call as a frame. No state is kept between the two, so an
 * answer must be read with the same call kind and listener that sent it.
 */
#include "wire.hpp"

#include <stdexcept>
#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corvane-service/rpc/client.hpp"
#include "corvane-service/rpc/frame.hpp"

namespace corvane::service::peak {

namespace {

// An empty body sends neither Content-Type nor Content-Length; the body "{}" gives
// "Content-Length: 2".
std::string http_request(std::string_view verb, std::string_view target, std::string_view body) {
  std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\n", verb, target);
  if (!body.empty()) out += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body.size());
  out += "\r\n";
  out += body;
  return out;
}

// Both parts are pasted in unescaped, so params must already be JSON text. Doubled braces are
// fmt's way to write single ones: method "a" with params "[1]" gives
// {"jsonrpc":"2.0","method":"a","params":[1],"id":1}.
std::string jsonrpc_envelope(const JsonRpcCall& call) {
  return fmt::format(R"({{"jsonrpc":"2.0","method":"{}","params":{},"id":1}})", call.method, call.params);
}

// The JSON-RPC answer's text: an HTTP answer's body, or the line.
std::optional<std::string_view> jsonrpc_text(Listener listener, std::string_view answer) {
  if (listener == Listener::Http) {
    const HttpHead head = http_head(answer);
    if (head.status != 200) return std::nullopt;
    return answer.substr(head.body_at);
  }
  return answer;
}

// Whether the JSON object `text` has a member named `name` (without
// building anything of it: answers are large).
bool has_member(std::string_view text, std::string_view name) {
  // Depth 1 is the inside of the outermost object. Strings are skipped whole below, so a brace
  // within one does not change the depth.
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == '"') {
      const std::size_t start = i + 1;
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        // Steps over the escaped character, so that \" does not end the string.
        if (text[i] == '\\') ++i;
      }
      std::size_t after = i + 1;
      while (after < text.size() && (text[after] == ' ' || text[after] == '\n' || text[after] == '\t')) ++after;
      // The colon tells a member's name from a string value, and the depth leaves out nested
      // members: {"a":{"result":1}} has no "result". Names are compared as written, with escapes
      // not decoded.
      if (depth == 1 && after < text.size() && text[after] == ':' && text.substr(start, i - start) == name) return true;
    }
  }
  return false;
}

std::optional<Outcome> jsonrpc_outcome(Listener listener, std::string_view answer) {
  const auto text = jsonrpc_text(listener, answer);
  if (!text || !text->starts_with('{')) return std::nullopt;
  // "result" is tried first, so an answer with both members counts as a success.
  if (has_member(*text, "result")) return Outcome::Success;
  if (has_member(*text, "error")) return Outcome::Error;
  return std::nullopt;
}

template <class T>
struct IsExpected : std::false_type {};
template <class T, class E>
struct IsExpected<tl::expected<T, E>> : std::true_type {};

std::optional<Outcome> typed_outcome(std::string_view answer) {
  // The header's bytes are skipped unread below; a shorter answer would make the subtraction wrap
  // round.
  if (answer.size() < rpc::kFrameHeaderSize) return std::nullopt;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(answer.data());
  auto response = rpc::decode_client_response(
      std::span<const std::uint8_t>(bytes + rpc::kFrameHeaderSize, answer.size() - rpc::kFrameHeaderSize));
  if (!response) return std::nullopt;
  if (std::holds_alternative<rpc::RawJsonAnswer>(response->body)) return Outcome::Success;
  if (std::holds_alternative<rpc::ServerError>(response->body)) return Outcome::Error;
  return std::visit(
      [](const auto& tagged) {
        using Value = std::remove_cvref_t<decltype(tagged.value)>;
        bool done = false;
        // The branch is chosen at compile time, since the two kinds of value share no common test
        // for success.
        if constexpr (IsExpected<Value>::value) {
          done = tagged.value.has_value();
        } else {
          done = tagged.value;  // the probes' bare answer
        }
        return done ? Outcome::Success : Outcome::Error;
      },
      std::get<rpc::CorvaneRpcResponse>(response->body).value);
}

}  // namespace

std::string request_bytes(const Call& call, Listener listener) {
  if (const auto* jsonrpc = std::get_if<JsonRpcCall>(&call)) {
    if (listener == Listener::Http) return http_request("POST", "/jsonrpc", jsonrpc_envelope(*jsonrpc));
    return jsonrpc_envelope(*jsonrpc) + "\n";
  }
  if (const auto* rest = std::get_if<RestCall>(&call)) return http_request(rest->verb, rest->target, rest->body);
  const auto frame = rpc::request_frame(1, std::get<TypedCall>(call).request, rpc::RelativeDeadline{60, 0});
  return std::string(frame.begin(), frame.end());
}

std::optional<Outcome> outcome_of(const Call& call, Listener listener, std::string_view answer) {
  if (std::holds_alternative<JsonRpcCall>(call)) return jsonrpc_outcome(listener, answer);
  if (std::holds_alternative<RestCall>(call)) {
    const HttpHead head = http_head(answer);
    // Status 0 is taken as an unreadable head, which is no outcome rather than an error.
    if (head.status == 0) return std::nullopt;
    return head.status >= 200 && head.status < 300 ? Outcome::Success : Outcome::Error;
  }
  return typed_outcome(answer);
}

nlohmann::json jsonrpc_result(Listener listener, std::string_view answer) {
  const auto text = jsonrpc_text(listener, answer);
  if (!text) throw std::runtime_error("not a JSON-RPC answer: " + std::string(answer.substr(0, 300)));
  // With exceptions off, bad JSON gives a discarded value, which is no object and so ends in the
  // throw below.
  auto value = nlohmann::json::parse(*text, nullptr, false);
  if (!value.is_object() || !value.contains("result")) {
    throw std::runtime_error("a JSON-RPC call failed: " + std::string(text->substr(0, 300)));
  }
  return std::move(value["result"]);
}

}  // namespace corvane::service::peak

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::service::net {
class AnswerMemory;
class ConnectionMemory;
}

namespace corvane::service::http {

// The request methods the router knows by name; every other method is
// Other and is answered like a method no route allows.
enum class Method : std::uint8_t { Get, Head, Post, Put, Delete, Patch, Options, Other };

[[nodiscard]] std::string_view method_name(Method m) noexcept;

// One HTTP request as the router sees it, independent of the HTTP library:
// the target split into path and query, the few headers the layers read,
// and the whole body.
struct Request {
  Method method = Method::Get;
  std::string method_text;   // as sent, for the trace layer
  std::string target;        // as sent
  std::string_view path;     // into target, before '?'
  std::string_view query;    // into target, after '?' (empty when none)
  unsigned version = 11;     // 10 or 11
  std::string content_type;  // empty when the header is absent
  std::string authorization;
  std::string origin;
  bool has_origin = false;
  // Whether the connection's peer address is this host's loopback (as the
  // accepted socket saw it); false when it could not be read.
  bool peer_loopback = false;
  std::string body;
  // Whether the connection has failed since the request was read (no
  // answer can reach the client any more); a client that has only closed
  // its sending side is still there. Empty when the transport cannot tell.
  // Valid while the request is being handled.
  std::function<bool()> peer_gone;
  // What the connection holds: the request's body and its parsed form are
  // held there while the request is handled, and a handler's answer draws
  // on it as it is built (net::AnswerMemory); what the answer's text holds
  // is kept there until written. Null when the transport counts nothing.
  std::shared_ptr<net::ConnectionMemory> memory;
  // What `memory` holds for the body's parsed form: what parsing it builds,
  // and as much again for the records a handler reads from it.
  std::size_t parsed = 0;

  // Splits `target` into path and query. Call after setting target.
  void split_target();
};

// One answer: status, content type (none for an empty body), extra header
// lines, body.
struct Response {
  unsigned status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  [[nodiscard]] static Response empty(unsigned status) { return Response{status, {}, {}, {}}; }
  [[nodiscard]] static Response text(unsigned status, std::string body) {
    return Response{status, "text/plain; charset=utf-8", {}, std::move(body)};
  }
  [[nodiscard]] static Response json(unsigned status, std::string body) {
    return Response{status, "application/json", {}, std::move(body)};
  }
  void add_header(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
};

// What a handler's answer may take as it is built, on the request's
// connection (on a budget of the default size of its own when the
// transport counts nothing). The handler keeps what its text takes, held
// until the answer is written.
[[nodiscard]] std::shared_ptr<net::AnswerMemory> answer_memory(const Request& request);

// The answer in place of one refused memory: 503 with Retry-After and the
// error body {"error":"service_unavailable","message":"server busy, retry
// later"}.
[[nodiscard]] Response busy_response();

// The answer in place of one whose memory `memory` refused: busy_response(),
// or, when a refusal would have taken past the whole budget
// (net::AnswerMemory::past_budget), 413 with the error body
// {"error":"payload_too_large","message":…}: no retry could be served.
[[nodiscard]] Response refused_response(const net::AnswerMemory& memory);

}  // namespace corvane::service::http

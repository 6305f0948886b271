/*
 * Names HTTP methods, splits request targets and builds the JSON refusals for answers that cannot
 * get their memory.
 */
#include "corvane-service/http/message.hpp"

#include <fmt/format.h>

#include "corvane-service/net/answer_memory.hpp"

namespace corvane::service::http {

std::string_view method_name(Method m) noexcept {
  switch (m) {
    case Method::Get: return "GET";
    case Method::Head: return "HEAD";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Delete: return "DELETE";
    case Method::Patch: return "PATCH";
    case Method::Options: return "OPTIONS";
    case Method::Other: break;
  }
  return "OTHER";
}

void Request::split_target() {
  const std::string_view t = target;
  const auto q = t.find('?');
  path = t.substr(0, q);
  // Only the first '?' splits: "/a?b=1?c" gives the path "/a" and the query "b=1?c". Without one,
  // the path is the whole target and the query is empty.
  query = q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

std::shared_ptr<net::AnswerMemory> answer_memory(const Request& request) {
  return std::make_shared<net::AnswerMemory>(net::memory_or_default(request.memory));
}

// Retry-After tells the client that the refusal is temporary.
Response busy_response() {
  Response r = Response::json(503, fmt::format(R"({{"error":"service_unavailable","message":"{}"}})", net::kBusyText));
  r.add_header("Retry-After", std::to_string(net::kBusyRetryAfterSeconds));
  return r;
}

// A request past its own budget gets 413 with no retry hint, because repeating it unchanged would
// not help; any other refusal is treated as a busy server.
Response refused_response(const net::AnswerMemory& memory) {
  // The text is plain: digits and words, nothing to escape.
  if (auto why = memory.past_budget()) {
    return Response::json(413, fmt::format(R"({{"error":"payload_too_large","message":"{}"}})", *why));
  }
  return busy_response();
}

}  // namespace corvane::service::http

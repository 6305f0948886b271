#pragma once

// How the REST routes answer: records written straight to JSON text, the
// text drawing on the request's memory as it grows.

#include <string>

#include "corvane-core/encoding/api.hpp"
#include "corvane-service/error/service_error.hpp"
#include "corvane-service/http/message.hpp"
#include "corvane-service/net/answer_memory.hpp"

namespace corvane::service::rest {

// `body`'s JSON text as the answer, each growth of the text taken from
// `memory` first and kept there until the answer is written; 503 "server
// busy" when the memory is refused (or was refused while the answer was
// built).
template <class T>
[[nodiscard]] http::Response json_answer(unsigned status, const T& body, net::AnswerMemory& memory) {
  std::string text;
  if (memory.refused() ||
      !core::encoding::append_json_text(text, body, core::encoding::TextBounds{.memory = &memory})) {
    return http::busy_response();
  }
  memory.keep();
  return http::Response::json(status, std::move(text));
}

// The error's answer: its status and its {"error":…,"message":…} body.
[[nodiscard]] inline http::Response answer(error::ServiceError&& e) {
  auto a = std::move(e).into_response();
  return http::Response{a.status, std::move(a.content_type), {}, std::move(a.body)};
}

}  // namespace corvane::service::rest

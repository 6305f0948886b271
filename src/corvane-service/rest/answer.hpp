#pragma once

// How the REST routes answer: records written straight to JSON text, the
// text drawing on the request's memory as it grows.

#include <optional>
#include <string>

#include "corvane-core/encoding/api.hpp"
#include "corvane-service/error/service_error.hpp"
#include "corvane-service/http/message.hpp"
#include "corvane-service/net/answer_memory.hpp"

namespace corvane::service::rest {

// `body`'s JSON text as the answer, each growth of the text taken from
// `memory` first and kept there until the answer is written;
// http::refused_response() when the memory is refused (or was refused
// while the answer was built).
template <class T>
[[nodiscard]] http::Response json_answer(unsigned status, const T& body, net::AnswerMemory& memory) {
  std::string text;
  if (memory.refused() ||
      !core::encoding::append_json_text(text, body, core::encoding::TextBounds{.memory = &memory})) {
    return http::refused_response(memory);
  }
  memory.keep();
  return http::Response::json(status, std::move(text));
}

// For a route that changes something: `body`'s JSON text built before the
// change is made, each growth of the text taken from `memory` first; none
// when the memory is refused (or was refused before), and the route then
// answers http::refused_response() with nothing changed. Once the change is made
// the text is answered with held_answer(), which draws nothing more.
template <class T>
[[nodiscard]] std::optional<std::string> hold_json_text(const T& body, net::AnswerMemory& memory) {
  std::string text;
  if (memory.refused() ||
      !core::encoding::append_json_text(text, body, core::encoding::TextBounds{.memory = &memory})) {
    return std::nullopt;
  }
  return text;
}

// The text hold_json_text() built as the answer: what `memory` holds is
// kept there until the answer is written.
[[nodiscard]] inline http::Response held_answer(unsigned status, std::string text, net::AnswerMemory& memory) {
  memory.keep();
  return http::Response::json(status, std::move(text));
}

// A store's failure to make a change as the route's error: a braid too
// large to be stored is the client's (400 bad_request with the store's
// text), any other the store's.
[[nodiscard]] inline error::ServiceError change_failure(store::StoreError&& e) {
  if (e.kind == store::StoreError::Kind::TooLarge) return error::ServiceError::bad_request(e.to_string());
  return error::ServiceError(std::move(e));
}

// The error's answer: its status and its {"error":…,"message":…} body.
[[nodiscard]] inline http::Response answer(error::ServiceError&& e) {
  auto a = std::move(e).into_response();
  return http::Response{a.status, std::move(a.content_type), {}, std::move(a.body)};
}

}  // namespace corvane::service::rest

#include "corvane-service/rest/compression_routes.hpp"

// g++ 12 reports the coroutine frame's own sized operator delete as
// mismatched with the operator new that allocated the frame (a false
// positive on Asio's awaitable frames after inlining).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "corvane-compression/session.hpp"
#include "corvane-core/encoding/api.hpp"
#include "corvane-factory/copy_limits.hpp"
#include "corvane-service/access/changes.hpp"
#include "corvane-service/access/credentials.hpp"
#include "corvane-service/app/app_state.hpp"
#include "corvane-service/error/service_error.hpp"
#include "corvane-service/http/extract.hpp"
#include "corvane-service/rest/answer.hpp"

namespace corvane::service::rest {

namespace asio = boost::asio;
using core::activities::ActivityType;
using error::ServiceError;
using http::Captures;
using http::Request;
using http::Response;

core::activities::ActivityType parse_activity_type(std::string_view text) {
  // Every name is ASCII, and no other character lower-cases to an ASCII
  // letter that could complete one, so ASCII lower-casing decides the match.
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  using K = ActivityType::Kind;
  static constexpr std::array<std::pair<std::string_view, K>, 10> kNames = {{
      {"creation", K::Creation},
      {"import", K::Import},
      {"transformation", K::Transformation},
      {"derivation", K::Derivation},
      {"aggregation", K::Aggregation},
      {"computation", K::Computation},
      {"inference", K::Inference},
      {"validation", K::Validation},
      {"editing", K::Editing},
      {"sessioncommit", K::SessionCommit},
  }};
  for (const auto& [name, kind] : kNames) {
    if (lower == name) return ActivityType(kind);
  }
  return ActivityType::custom(std::string(text));
}

namespace {

compression::SessionOutcome outcome_of(std::string_view text) {
  if (text == "committed") return compression::SessionOutcome::Committed;
  if (text == "rollback") return compression::SessionOutcome::Rollback;
  if (text == "noop") return compression::SessionOutcome::NoOp;
  return compression::SessionOutcome::InProgress;
}

BraidSummary summary_of(const core::braid::Braid& b) { return BraidSummary{b.id.str(), b.data_hash.str(), b.size}; }

// Room a store error's message may take beyond the identifiers it names.
constexpr std::size_t kStoppedMessageRoom = 1024;

// A bound of what writing the error of a compression stopped part way
// holds at its peak (the identifiers of all but the failed braid, the
// failure's text, which may name the failed braid's identifier): a
// bounded writer asks room for six bytes a string byte, and holds at most
// three times what it has asked for while its buffer grows.
std::size_t stopped_error_room(const std::vector<const core::braid::Braid*>& braids) {
  std::size_t asks = 6 * kStoppedMessageRoom;
  for (const core::braid::Braid* braid : braids) asks += 6 * braid->id.view().size() + 3;
  return 3 * asks;
}

// The answer of a compression that stored some of its braids and then
// stopped: `body`, with `status`. Its text draws on the room kept for it;
// were a store error's text longer than that room and the budget spent, it
// is written all the same, as errors are: the client must learn what was
// stored.
http::Response stopped_answer(unsigned status, const CompressStoppedError& body, net::AnswerMemory& memory) {
  std::string text;
  if (!core::encoding::append_json_text(text, body, core::encoding::TextBounds{.memory = &memory})) {
    text = core::encoding::to_json_text(body);
  }
  memory.keep();
  return http::Response::json(status, std::move(text));
}

// The same for a compression that stored `stored` and then failed: the
// failure's status, its error word and message.
http::Response stopped_answer(ServiceError&& failure, std::vector<std::string> stored, net::AnswerMemory& memory) {
  const unsigned status = failure.http_status();
  CompressStoppedError body{std::string(failure.code_word()), failure.to_string(), std::move(stored)};
  return stopped_answer(status, body, memory);
}

// The answer of a compression of `braids` braids that the shutdown stopped
// before its next one: 503, naming the braids stored when there are any.
http::Response shutdown_answer(std::vector<std::string> stored, std::size_t braids, net::AnswerMemory& memory) {
  if (stored.empty()) {
    return http::Response::json(
        503, R"({"error":"service_unavailable","message":"the server is shutting down: nothing was stored"})");
  }
  const std::string message = fmt::format("the server is shutting down: {} of the {} braids were stored, the rest were not",
                                          stored.size(), braids);
  return stopped_answer(503, CompressStoppedError{"service_unavailable", message, std::move(stored)}, memory);
}

// Why the braids of a posted session could not be stored in proportion to
// it (factory/copy_limits.hpp): a vertex's data hash or agent, which the
// braid of the last committed one takes as its content hash and agent,
// past an identifier's length. None when all fit. (The session's identifier
// goes into its two braids five times over, a fixed number of copies.)
std::optional<std::string> identifiers_refusal(const CompressSessionRequest& request) {
  std::optional<std::string> refused;
  for (std::size_t i = 0; !refused && i < request.vertices.size(); ++i) {
    const VertexInput& v = request.vertices[i];
    refused = factory::identifiers_refusal("vertices", i, v.data_hash.size(), v.agent.size());
  }
  return refused;
}

compression::Session session_of(CompressSessionRequest&& request) {
  compression::Session session(std::move(request.session_id));
  session.compute_units = request.compute_units.value_or(0.0);
  session.outcome = outcome_of(request.outcome);
  for (auto& v : request.vertices) {
    compression::SessionVertex vertex(std::move(v.id), std::move(v.data_hash), std::move(v.mime_type),
                                      core::agents::Did(std::move(v.agent)));
    vertex.size = v.size;
    for (auto& parent : v.parents) vertex.parents.push_back(std::move(parent));
    if (v.activity_type) vertex = std::move(vertex).with_activity_type(parse_activity_type(*v.activity_type));
    if (v.committed) vertex.committed = true;
    session.add_vertex(std::move(vertex));
  }
  return session;
}

asio::awaitable<Response> compress_session(const app::AppState& state, Request& request) {
  auto body = http::json_record_body<CompressSessionRequest>(request);
  if (!body) co_return std::move(body.error());
  if (auto refused = identifiers_refusal(*body)) co_return answer(ServiceError::bad_request(std::move(*refused)));
  const compression::Session session = session_of(std::move(*body));
  // The compression draws on the answer's memory as it grows; what its
  // result holds stays taken until the answer is written.
  const auto memory = http::answer_memory(request);
  auto plan = state.compression_engine->plan(session, *memory);
  // A session whose braid could never be stored is refused as the store
  // refuses it, before that braid is built.
  if (plan && plan->keeps()) {
    if (auto fits = state.store->floor_storable(plan->braid_floor()); !fits) {
      co_return answer(change_failure(std::move(fits.error())));
    }
  }
  auto result = [&]() -> compression::CompressionExpected<compression::CompressionResult> {
    if (!plan) return tl::unexpected(std::move(plan.error()));
    return state.compression_engine->carry_out(session, std::move(*plan), *memory);
  }();
  if (memory->refused() || (!result && result.error() == compression::CompressionError::budget_spent())) {
    co_return http::refused_response(*memory);
  }
  if (!result) co_return answer(ServiceError::compression(result.error()));

  CompressSessionResponse out;
  unsigned status = 201;
  if (const auto* none = std::get_if<compression::CompressionResult::None>(&result->value)) {
    out.result_type = "none";
    out.discard_reason = std::string(compression::display_text(none->reason));
    status = 200;
  } else if (const auto* single = std::get_if<compression::CompressionResult::Single>(&result->value)) {
    out.result_type = "single";
    out.braids.push_back(summary_of(single->braid));
  } else {
    const auto& multiple = std::get<compression::CompressionResult::Multiple>(result->value);
    out.result_type = "multiple";
    for (const auto& b : multiple.braids) out.braids.push_back(summary_of(b));
    if (multiple.summary) out.summary = summary_of(*multiple.summary);
  }
  // The answer's text is built before anything is stored, so that "busy"
  // means nothing was stored.
  std::optional<std::string> text = hold_json_text(out, *memory);
  if (!text) co_return http::refused_response(*memory);

  // With more than one braid to store, the room every store will take is
  // kept before the first: each store gives back what it took before the
  // next begins, so the largest room serves them all, with room for the
  // error of a store that fails part way. Once the first braid is stored,
  // no later one is refused for memory, but for a stored braid of the same
  // identifier read to be replaced (the persistent store's), whose size is
  // not known before it is read. A braid too large to be stored is refused
  // here, before any is. (A lone braid refused for memory leaves nothing
  // stored: its "busy" needs no room kept.)
  const std::vector<const core::braid::Braid*> braids = result->braids();
  if (braids.size() > 1) {
    std::size_t room = 0;
    for (const core::braid::Braid* braid : braids) {
      auto need = access::put_room(*state.store, *braid, *memory);
      if (!need && memory->refused()) co_return http::refused_response(*memory);
      if (!need) co_return answer(change_failure(std::move(need.error())));
      room = std::max(room, *need);
    }
    if (!memory->reserve(room + stopped_error_room(braids))) co_return http::refused_response(*memory);
  }

  // Stored one after another in the result's order; a failure leaves the
  // braids stored before it, and its answer names them. A stored braid of
  // the same identifier that the caller may not read is not replaced.
  const access::Caller caller = access::caller_from_authorization(*state.method_gate, request.authorization);
  std::vector<std::string> stored;
  for (const core::braid::Braid* braid : braids) {
    // At shutdown the compression stops between two braids.
    if (state.shutdown.fired()) co_return shutdown_answer(std::move(stored), braids.size(), *memory);
    auto put = access::put_replacing_readable(*state.store, *braid, caller, *memory);
    auto refused = co_await std::move(put);
    std::optional<ServiceError> failure;
    if (!refused) {
      failure = change_failure(std::move(refused.error()));
    } else if (*refused) {
      failure = ServiceError::bad_request(std::string(access::refusal_text(**refused)));
    }
    if (failure && stored.empty()) {
      co_return memory->refused() ? http::refused_response(*memory) : answer(std::move(*failure));
    }
    if (failure) co_return stopped_answer(std::move(*failure), std::move(stored), *memory);
    stored.push_back(braid->id.str());
  }
  co_return held_answer(status, std::move(*text), *memory);
}

}  // namespace

http::Router compression_routes(std::shared_ptr<const app::AppState> state) {
  http::Router r;
  r.route(http::Method::Post, "/compress", [state](Request& req, Captures&) { return compress_session(*state, req); });
  return r;
}

}  // namespace corvane::service::rest

#include "corvane-service/rest/attribution_routes.hpp"

// g++ 12 reports the coroutine frame's own sized operator delete as
// mismatched with the operator new that allocated the frame (a false
// positive on Asio's awaitable frames after inlining).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "corvane-core/braid/footprint.hpp"
#include "corvane-core/encoding/api.hpp"
#include "corvane-core/memory/allocation.hpp"
#include "corvane-service/access/credentials.hpp"
#include "corvane-service/access/root_braid.hpp"
#include "corvane-service/app/app_state.hpp"
#include "corvane-service/backend/engine_work.hpp"
#include "corvane-service/error/service_error.hpp"
#include "corvane-service/http/extract.hpp"
#include "corvane-service/rest/answer.hpp"

namespace corvane::service::rest {

namespace asio = boost::asio;
using error::ServiceError;
using http::Captures;
using http::Request;
using http::Response;

namespace {

Response query_failure(const query::QueryError& e) { return answer(ServiceError::query(e)); }

// The chain of the braid with this hash, what it holds taken from `memory`
// as it grows. A braid the caller may not read is answered as one that is
// not stored (no braid and a refused one alike).
asio::awaitable<tl::expected<factory::AttributionChain, Response>> default_chain(const app::AppState& state,
                                                                                const Request& request,
                                                                                const std::string& hash,
                                                                                net::AnswerMemory& memory) {
  const core::types::ContentHash content_hash(hash);
  const access::Caller caller = access::caller_from_authorization(*state.method_gate, request.authorization);
  auto check = access::readable_root(state.query_engine, *state.store, content_hash, caller, memory);
  auto root = co_await std::move(check);
  if (memory.refused()) co_return tl::unexpected(http::refused_response(memory));
  if (!root) co_return tl::unexpected(query_failure(root.error()));
  if (!root->braid) co_return tl::unexpected(query_failure(query::QueryError::braid_not_found(content_hash)));
  // Computed from the braid that was checked, never from a second read.
  auto work = backend::over_store(*state.store, [engine = state.query_engine, braid = std::move(*root->braid),
                                                 memory = core::memory::AllowanceHandle(memory)] {
    return engine->attribution_chain_from(braid, factory::AttributionConfig{}, *memory);
  });
  auto chain = co_await std::move(work);
  if (memory.refused()) co_return tl::unexpected(http::refused_response(memory));
  if (!chain) co_return tl::unexpected(query_failure(chain.error()));
  co_return std::move(*chain);
}

// The answer's record of each contributor of `chain`, made by `record`,
// what each holds taken from `taken` before it is kept (the list's storage
// first): false when a take is refused.
template <class Record, class Make>
bool records_of(const factory::AttributionChain& chain, std::vector<Record>& out, core::memory::Taken& taken,
                Make record) {
  if (!taken.take(core::memory::heap::vector_storage(chain.contributors.size(), sizeof(Record)))) return false;
  out.reserve(chain.contributors.size());
  for (const auto& c : chain.contributors) {
    Record r = record(c);
    if (!taken.take(core::braid::footprint(r, core::braid::Texts::Owned))) return false;
    out.push_back(std::move(r));
  }
  return true;
}

asio::awaitable<Response> get_attribution(const app::AppState& state, Request& request, Captures& captures) {
  const std::string& hash = captures.at(0);
  const auto memory = http::answer_memory(request);
  auto work = default_chain(state, request, hash, *memory);
  auto chain = co_await std::move(work);
  if (!chain) co_return std::move(chain.error());
  // The records copy the chain's texts: taken while they are held.
  core::memory::Taken taken(*memory);
  AttributionResponse out{hash, {}, -0.0, chain->max_depth};
  const bool whole = records_of(*chain, out.contributors, taken, [&out](const factory::ContributorShare& c) {
    out.total_shares += c.share;
    return ContributorInfo{c.agent.str(), c.share, c.role.debug(), c.direct, c.depth};
  });
  if (!whole) co_return http::refused_response(*memory);
  co_return json_answer(200, out, *memory);
}

asio::awaitable<Response> calculate_rewards(const app::AppState& state, Request& request, Captures& captures) {
  auto body = http::json_record_body<RewardRequest>(request);
  if (!body) co_return std::move(body.error());
  const std::string& hash = captures.at(0);
  const auto memory = http::answer_memory(request);
  auto work = default_chain(state, request, hash, *memory);
  auto chain = co_await std::move(work);
  if (!chain) co_return std::move(chain.error());
  core::memory::Taken taken(*memory);
  RewardResponse out{hash, {}, -0.0};
  const bool whole = records_of(*chain, out.rewards, taken, [&](const factory::ContributorShare& c) {
    const double reward = body->total_value * c.share;
    out.total_distributed += reward;
    return AgentReward{c.agent.str(), c.share, reward};
  });
  if (!whole) co_return http::refused_response(*memory);
  co_return json_answer(200, out, *memory);
}

}  // namespace

http::Router attribution_routes(std::shared_ptr<const app::AppState> state) {
  using http::Method;
  http::Router r;
  r.route(Method::Get, "/attribution/{hash}",
          [state](Request& req, Captures& c) { return get_attribution(*state, req, c); });
  r.route(Method::Post, "/attribution/{hash}/rewards",
          [state](Request& req, Captures& c) { return calculate_rewards(*state, req, c); });
  return r;
}

}  // namespace corvane::service::rest

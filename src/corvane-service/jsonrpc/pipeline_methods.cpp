#include "corvane-service/jsonrpc/pipeline_methods.hpp"

// g++ 12 reports the coroutine frame's own sized operator delete as
// mismatched with the operator new that allocated the frame (a false
// positive on Asio's awaitable frames after inlining).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <nlohmann/json.hpp>

#include "corvane-factory/sha256_stream.hpp"
#include "corvane-service/app/app_state.hpp"
#include "corvane-service/jsonrpc/params.hpp"
#include "corvane-service/jsonrpc/pipeline_params.hpp"
#include "corvane-service/jsonrpc/recorded_parts.hpp"
#include "corvane-service/jsonrpc/recording.hpp"
#include "corvane-service/jsonrpc/recording_limits.hpp"

namespace corvane::service::jsonrpc {

using core::types::SharedText;

namespace {

// What the digest's text starts with, left out of the answer.
constexpr std::string_view kSha256Prefix = "sha256:";

// What each summary's braid's content hash starts with: "pipeline:"
// session ":" agent.
constexpr std::string_view kPipelinePrefix = "pipeline:";

// The lengths a recording's texts are held to (recording_limits.hpp): the
// session, the pipeline's agent and the niche every braid carries, the
// session once more as part of every braid's content hash, and the content
// hash and agent of each summary's braid.
tl::expected<void, DispatchError> pipeline_fits(const PipelineRequest& r) {
  auto fits = copied_texts_fit({{"session_id", r.session_id}, {"agent_did", r.agent_did}, {"niche", r.niche}});
  if (fits && !r.agent_summaries.empty()) {
    fits = composed_text_fits("session_id", r.session_id.size(), kPipelinePrefix.size() + 1);
  }
  const std::size_t prefix = kPipelinePrefix.size() + r.session_id.size() + 1;
  for (std::size_t i = 0; fits && i < r.agent_summaries.size(); ++i) {
    const std::size_t agent = r.agent_summaries[i].agent_did.size();
    fits = braid_identifiers_fit("agent_summaries", i, prefix + agent, agent);
  }
  return fits;
}

}  // namespace

boost::asio::awaitable<HandlerResult> handle_pipeline_attribute(const app::AppState& state, const Caller& caller,
                                                                nlohmann::json params, net::AnswerMemory& memory) {
  auto request = parse_params<PipelineRequest>(params);
  if (!request) co_return tl::unexpected(std::move(request.error()));
  if (auto fits = pipeline_fits(*request); !fits) co_return tl::unexpected(std::move(fits.error()));

  // One braid per agent summary, each named by its session and agent.
  auto hash_of = [&](const auto& summary) {
    return std::string(kPipelinePrefix) + request->session_id + ":" + summary.agent_did;
  };
  const auto& summaries = request->agent_summaries;
  Recording recording(state, caller, memory, summaries.size(),
                      [&](std::size_t i, std::string& hash) { hash = hash_of(summaries[i]); });

  // One flat digest over the identifiers written one after another, fed
  // to it one at a time.
  factory::Sha256Stream digest;
  for (std::size_t i = 0; i < recording.planned(); ++i) digest.update(recording.planned_id(i));
  PipelineResult result;
  result.dehydration_merkle_root = std::string(digest.finish().view().substr(kSha256Prefix.size()));
  result.commit_ref = "corvane:pipeline:" + request->session_id + ":" + result.dehydration_merkle_root.substr(0, 16);
  if (recording.planned() != 0) result.braid_ref = recording.planned_id(0);
  nlohmann::json answer = to_value(result, memory);
  if (auto held = recording.hold(std::move(answer)); !held) co_return tl::unexpected(std::move(held.error()));

  // Every braid shares the request's session, niche and agent.
  const SharedText session(request->session_id);
  const std::optional<SharedText> niche =
      request->niche ? std::optional<SharedText>(std::move(*request->niche)) : std::nullopt;
  const core::encoding::SharedJson agent(nlohmann::json(request->agent_did));
  for (auto& summary : request->agent_summaries) {
    // The summary's description is moved into its braid: a copy made before
    // the braid is found too large would be held outside the budget.
    RecordedParts parts = attribution_parts(summary, agent, session, niche);
    if (auto fits = recording.storable(parts.floor()); !fits) co_return tl::unexpected(std::move(fits.error()));
    auto made = recording.build(hash_of(summary), "application/octet-stream", 0, summary.agent_did,
                                std::move(parts.metadata), std::move(parts.tsmk));
    auto stored = co_await recording.store(std::move(made));
    if (!stored) co_return tl::unexpected(std::move(stored.error()));
  }
  co_return recording.answer();
}

}  // namespace corvane::service::jsonrpc

#include "corvane-service/jsonrpc/contribution_methods.hpp"

// g++ 12 reports the coroutine frame's own sized operator delete as
// mismatched with the operator new that allocated the frame (a false
// positive on Asio's awaitable frames after inlining).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>

#include <fmt/format.h>

#include "corvane-core/contributions/contribution_record.hpp"
#include "corvane-core/contributions/session_contribution.hpp"
#include "corvane-core/encoding/json_drop.hpp"
#include "corvane-core/witness/dehydration_summary.hpp"
#include "corvane-factory/braid_factory.hpp"
#include "corvane-service/app/app_state.hpp"
#include "corvane-service/jsonrpc/answer_hold.hpp"
#include "corvane-service/jsonrpc/braid_methods.hpp"
#include "corvane-service/jsonrpc/contribution_params.hpp"
#include "corvane-service/jsonrpc/params.hpp"
#include "corvane-service/jsonrpc/recorded_parts.hpp"
#include "corvane-service/jsonrpc/recording.hpp"
#include "corvane-service/jsonrpc/recording_limits.hpp"

namespace corvane::service::jsonrpc {

using core::types::SharedText;
using core::types::TessmarkAttributes;

namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";

// The lengths a recording's texts are held to (recording_limits.hpp): the
// session's texts every braid carries, and the content hash and agent of
// each contribution's braid.
tl::expected<void, DispatchError> session_fits(const core::contributions::SessionContribution& s) {
  auto fits = copied_texts_fit({{"session_id", s.session_id},
                                {"source_ambrel", s.source_ambrel},
                                {"niche", s.niche},
                                {"ledger_entry", s.ledger_entry}});
  for (std::size_t i = 0; fits && i < s.contributions.size(); ++i) {
    const auto& c = s.contributions[i];
    fits = braid_identifiers_fit("contributions", i, c.content_hash.view().size(), c.agent.view().size());
  }
  return fits;
}

// The same for a dehydration: its source, session, niche and witnesses,
// and the braid of each operation (or of the Merkle root when there is
// none).
tl::expected<void, DispatchError> summary_fits(const core::witness::DehydrationSummary& s) {
  auto fits = copied_texts_fit({{"source_ambrel", s.source_ambrel}, {"session_id", s.session_id}, {"niche", s.niche}});
  if (fits) fits = copied_witnesses_fit(s.witnesses);
  for (std::size_t i = 0; fits && i < s.operations.size(); ++i) {
    const auto& op = s.operations[i];
    fits = braid_identifiers_fit("operations", i, op.content_hash.view().size(), op.agent.view().size());
  }
  // The Merkle root's braid is attributed to the first agent: each is named
  // on its own.
  if (fits && s.operations.empty()) fits = braid_identifiers_fit("merkle_root", s.merkle_root.view().size(), 0);
  if (fits && s.operations.empty() && !s.agents.empty()) {
    fits = braid_identifiers_fit("agents", 0, 0, s.agents.front().view().size());
  }
  return fits;
}

// The content hash of a provenance report's braid of a vertex is
// "provenance:" source ":" session [":" vertex]; of the braid of a report
// without vertices, the placeholder "provenance:" source ":empty".
constexpr std::string_view kProvenancePrefix = "provenance:";
constexpr std::string_view kProvenanceEmpty = ":empty";
std::string provenance_placeholder(std::string_view source) {
  return fmt::format("{}{}{}", kProvenancePrefix, source, kProvenanceEmpty);
}

// The same for a provenance report: its source, which goes into every
// braid's content hash, and the braid of each vertex.
tl::expected<void, DispatchError> provenance_fits(const RecordProvenanceRequest& r) {
  auto fits = copied_texts_fit({{"source_ambrel", r.source_ambrel}});
  const std::size_t frame = kProvenancePrefix.size() + (r.vertices.empty() ? kProvenanceEmpty.size() : 1);
  if (fits) fits = composed_text_fits("source_ambrel", r.source_ambrel.size(), frame);
  const std::size_t prefix = kProvenancePrefix.size() + r.source_ambrel.size() + 1;
  for (std::size_t i = 0; fits && i < r.vertices.size(); ++i) {
    const auto& v = r.vertices[i];
    const std::size_t hash = prefix + v.session_id.size() + (v.vertex_id.empty() ? 0 : 1 + v.vertex_id.size());
    fits = braid_identifiers_fit("vertices", i, hash, v.agent ? v.agent->size() : 0);
  }
  return fits;
}

}  // namespace

boost::asio::awaitable<HandlerResult> handle_record_contribution(const app::AppState& state, const Caller& caller,
                                                                 nlohmann::json params, net::AnswerMemory& memory) {
  auto record = parse_params<core::contributions::ContributionRecord>(params);
  if (!record) co_return tl::unexpected(std::move(record.error()));
  // Everything is read from the parsed record from here on; its texts are
  // moved into the braid.
  core::encoding::drop_json(params);
  auto keys = braid_identifiers_fit("content_hash", record->content_hash.view().size(), 0);
  if (keys) keys = braid_identifiers_fit("agent", 0, record->agent.view().size());
  if (!keys) co_return tl::unexpected(std::move(keys.error()));
  if (auto fits = state.store->floor_storable(factory::BraidFactory::contribution_floor(*record)); !fits) {
    co_return tl::unexpected(store_failure(fits.error()));
  }
  auto braid = state.factory->from_contribution(std::move(*record));
  if (!braid) co_return tl::unexpected(internal(braid.error()));
  // The answer is held before the braid is stored.
  nlohmann::json answer = to_value(*braid, memory);
  if (auto held = hold_answer(memory, answer); !held) co_return tl::unexpected(std::move(held.error()));
  auto stored = store_for(state, caller, *braid, memory);
  if (auto done = co_await std::move(stored); !done) co_return tl::unexpected(std::move(done.error()));
  co_return answer;
}

boost::asio::awaitable<HandlerResult> handle_record_session(const app::AppState& state, const Caller& caller,
                                                            nlohmann::json params, net::AnswerMemory& memory) {
  auto session = parse_params<core::contributions::SessionContribution>(params);
  if (!session) co_return tl::unexpected(std::move(session.error()));
  // Everything is read from the parsed session from here on.
  params = nullptr;
  if (auto fits = session_fits(*session); !fits) co_return tl::unexpected(std::move(fits.error()));
  const std::vector<core::contributions::ContributionRecord>& contributions = session->contributions;
  Recording recording(state, caller, memory, contributions.size(), [&contributions](std::size_t i, std::string& hash) {
    hash = contributions[i].content_hash.view();
  });
  nlohmann::json out = nlohmann::json::object();
  out["braid_ids"] = recording.planned_value();
  out["braids_created"] = recording.planned();
  out["session_id"] = session->session_id;
  if (auto held = recording.hold(std::move(out)); !held) co_return tl::unexpected(std::move(held.error()));
  // The session's texts and ledger commit are read once, and every braid
  // shares them; the braids are made one at a time.
  auto session_braids = state.factory->session_braids(*session, memory);
  if (!session_braids) co_return tl::unexpected(internal(session_braids.error()));
  for (const auto& contribution : contributions) {
    // One that could never be stored ends the call before it is built.
    if (auto fits = recording.storable(factory::BraidFactory::contribution_floor(contribution)); !fits) {
      co_return tl::unexpected(std::move(fits.error()));
    }
    // What making the braid took goes back once it is stored and dropped.
    core::memory::Taken made(memory);
    auto stored = co_await recording.store(session_braids->braid(contribution, made));
    if (!stored) co_return tl::unexpected(std::move(stored.error()));
  }
  co_return recording.answer();
}

boost::asio::awaitable<HandlerResult> handle_record_dehydration(const app::AppState& state, const Caller& caller,
                                                                nlohmann::json params, net::AnswerMemory& memory) {
  auto summary = parse_params<core::witness::DehydrationSummary>(params);
  if (!summary) co_return tl::unexpected(std::move(summary.error()));
  // Everything is read from the parsed summary from here on.
  params = nullptr;
  if (auto fits = summary_fits(*summary); !fits) co_return tl::unexpected(std::move(fits.error()));
  auto parts = dehydration_parts(*summary);
  if (!parts) {
    co_return tl::unexpected(DispatchError{codes::kInvalidParams, "Invalid params: " + parts.error().to_string(), {}});
  }

  // One braid per operation, or the Merkle root's when there is none.
  const auto& operations = summary->operations;
  const auto& merkle_root = summary->merkle_root;
  Recording recording(state, caller, memory, std::max<std::size_t>(1, operations.size()),
                      [&operations, &merkle_root](std::size_t i, std::string& hash) {
                        hash = operations.empty() ? merkle_root.view() : operations[i].content_hash.view();
                      });
  nlohmann::json agents = nlohmann::json::array();
  for (const auto& a : summary->agents) agents.push_back(std::string(a.view()));
  nlohmann::json out = nlohmann::json::object();
  out["agents"] = std::move(agents);
  out["braid_ids"] = recording.planned_value();
  out["braids_created"] = recording.planned();
  out["merkle_root"] = std::string(summary->merkle_root.view());
  out["session_id"] = summary->session_id;
  out["vertex_count"] = summary->vertex_count;
  if (auto held = recording.hold(std::move(out)); !held) co_return tl::unexpected(std::move(held.error()));

  // Every braid carries the summary's family attributes (sharing them, its
  // witnesses too): when they alone could never be stored, nothing is
  // built.
  if (auto fits = recording.storable(parts->floor()); !fits) {
    co_return tl::unexpected(std::move(fits.error()));
  }
  for (const auto& op : summary->operations) {
    auto made = recording.build(std::string(op.content_hash.view()), kOctetStream, 0, std::string(op.agent.view()),
                                std::nullopt, parts->tsmk);
    auto stored = co_await recording.store(std::move(made));
    if (!stored) co_return tl::unexpected(std::move(stored.error()));
  }
  if (summary->operations.empty()) {
    std::string agent = summary->agents.empty() ? std::string(kUnknownAgent) : std::string(summary->agents.front().view());
    auto made = recording.build(std::string(summary->merkle_root.view()), "application/x-merkle-root", 32,
                                std::move(agent), std::nullopt, parts->tsmk);
    auto stored = co_await recording.store(std::move(made));
    if (!stored) co_return tl::unexpected(std::move(stored.error()));
  }
  co_return recording.answer();
}

boost::asio::awaitable<HandlerResult> handle_record_provenance(const app::AppState& state, const Caller& caller,
                                                               nlohmann::json params, net::AnswerMemory& memory) {
  auto request = parse_params<RecordProvenanceRequest>(params);
  if (!request) co_return tl::unexpected(std::move(request.error()));
  if (auto fits = provenance_fits(*request); !fits) co_return tl::unexpected(std::move(fits.error()));

  // The content hash of each vertex's braid, or of the placeholder.
  auto hash_of = [&](const auto& vertex) {
    std::string hash = std::string(kProvenancePrefix) + request->source_ambrel + ":" + vertex.session_id;
    if (!vertex.vertex_id.empty()) hash += ":" + vertex.vertex_id;
    return hash;
  };
  const std::string placeholder = provenance_placeholder(request->source_ambrel);
  const auto& vertices = request->vertices;
  Recording recording(state, caller, memory, std::max<std::size_t>(1, vertices.size()),
                      [&](std::size_t i, std::string& hash) {
                        hash = vertices.empty() ? placeholder : hash_of(vertices[i]);
                      });
  nlohmann::json out = nlohmann::json::object();
  out["agent_count"] = request->agent_count;
  out["braid_ids"] = recording.planned_value();
  out["braids_created"] = recording.planned();
  out["source_ambrel"] = request->source_ambrel;
  if (auto held = recording.hold(std::move(out)); !held) co_return tl::unexpected(std::move(held.error()));

  // Every braid shares the request's source.
  const SharedText source(request->source_ambrel);
  for (auto& vertex : request->vertices) {
    // The vertex's texts are moved into its braid: a copy made before the
    // braid is found too large would be held outside the budget.
    RecordedParts parts = provenance_parts(vertex, source);
    if (auto fits = recording.storable(parts.floor()); !fits) co_return tl::unexpected(std::move(fits.error()));
    auto made = recording.build(hash_of(vertex), kOctetStream, 0, vertex.agent.value_or(std::string(kUnknownAgent)),
                                std::move(parts.metadata), std::move(parts.tsmk));
    auto stored = co_await recording.store(std::move(made));
    if (!stored) co_return tl::unexpected(std::move(stored.error()));
  }
  if (request->vertices.empty()) {
    TessmarkAttributes t;
    t.source_ambrel = source;
    auto made = recording.build(placeholder, kOctetStream, 0, std::string(kUnknownAgent), std::nullopt, std::move(t));
    auto stored = co_await recording.store(std::move(made));
    if (!stored) co_return tl::unexpected(std::move(stored.error()));
  }
  co_return recording.answer();
}

}  // namespace corvane::service::jsonrpc

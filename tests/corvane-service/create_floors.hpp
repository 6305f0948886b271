#pragma once

// Every path that builds a braid to store it first counts, from its params,
// the least that braid will hold once read back (its floor) and refuses a
// braid whose floor passes the stored limit as too large. A floor above
// what the store then counts of the braid would refuse a braid that fits.
// Here each path reads its params as it does, counts its floor with its own
// code, and builds the braids it would store: with its own code where it
// has one to call (the factory's, Recording::build), and otherwise as its
// handler does in line. Shared by the table test and the fuzz target.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane-compression/session.hpp"
#include "corvane-core/braid/braid_footprint.hpp"
#include "corvane-core/braid/meta_braid_floor.hpp"
#include "corvane-core/contributions/contribution_record.hpp"
#include "corvane-core/contributions/session_contribution.hpp"
#include "corvane-core/encoding/api.hpp"
#include "corvane-core/witness/dehydration_summary.hpp"
#include "corvane-factory/braid_factory.hpp"
#include "corvane-service/app/app_state.hpp"
#include "corvane-service/jsonrpc/braid_params.hpp"
#include "corvane-service/jsonrpc/compression_params.hpp"
#include "corvane-service/jsonrpc/contribution_params.hpp"
#include "corvane-service/jsonrpc/params.hpp"
#include "corvane-service/jsonrpc/pipeline_params.hpp"
#include "corvane-service/jsonrpc/recorded_parts.hpp"
#include "corvane-service/jsonrpc/recording.hpp"
#include "corvane-service/net/answer_memory.hpp"
#include "corvane-service/rest/braid_floor.hpp"
#include "corvane-service/rest/braid_records.hpp"
#include "corvane-service/rpc/braid_floor.hpp"

namespace corvane::service::testing {

enum class CreatePath {
  JsonRpcCreate,    // braid.create, over both JSON-RPC transports
  RestCreate,       // POST /braids
  TypedCreate,      // the typed CreateBraid
  Contribution,     // contribution.record
  Session,          // contribution.record_session
  Dehydration,      // contribution.record_dehydration
  Provenance,       // contribution.record_provenance
  Pipeline,         // pipeline.attribute
  MetaBraid,        // compression.create_meta_braid and the typed CreateMetaBraid
  Compression,      // POST /compress: the session's braid, from the session the engine is given
};
inline constexpr std::size_t kCreatePaths = 10;

[[nodiscard]] inline std::string_view path_name(CreatePath path) {
  constexpr std::string_view names[kCreatePaths] = {"braid.create",
                                                    "POST /braids",
                                                    "typed CreateBraid",
                                                    "contribution.record",
                                                    "contribution.record_session",
                                                    "contribution.record_dehydration",
                                                    "contribution.record_provenance",
                                                    "pipeline.attribute",
                                                    "meta-braid",
                                                    "compression"};
  return names[static_cast<std::size_t>(path)];
}

// One braid a path would store, and the floor it compared with the stored
// limit before building it.
struct Counted {
  std::size_t floor = 0;
  core::braid::Braid braid;
};

namespace floors_detail {

// The params as the JSON-RPC dispatcher hands them over: parsed by this
// system's reader, then read as the method's record.
template <class T>
std::optional<T> json_rpc_params(std::string_view text) {
  auto value = core::encoding::parse_json(text);
  if (!value) return std::nullopt;
  auto record = jsonrpc::parse_params<T>(*value);
  if (!record) return std::nullopt;
  return std::move(*record);
}

// A request body or typed message, read from its text as one record.
template <class T>
std::optional<T> record_text(std::string_view text) {
  auto record = core::encoding::from_json_text<T>(text);
  if (!record) return std::nullopt;
  return std::move(*record);
}

// The methods that build braids directly build them with
// Recording::build; only the state's context is read.
struct Recorder {
  explicit Recorder(const app::AppState& state) : recording(state, access::Caller{}, memory, 0, nullptr) {}
  net::AnswerMemory memory{net::memory_or_default(nullptr)};
  jsonrpc::Recording recording;
};

using Found = std::optional<std::vector<Counted>>;

inline Found create_braid(std::string_view text, const app::AppState& state) {
  auto p = json_rpc_params<jsonrpc::CreateBraidParams>(text);
  if (!p) return std::nullopt;
  const std::size_t floor = jsonrpc::braid_floor(*p);
  // As handle_braid_create builds it.
  std::optional<std::string> source_gate = std::move(p->source_gate);
  std::optional<core::activities::Activity> generated_by = std::move(p->was_generated_by);
  std::optional<core::witness::Witness> witness = std::move(p->witness);
  jsonrpc::CreateBraidParts parts = jsonrpc::into_metadata(std::move(*p));
  auto braid = state.factory->from_hash(std::move(parts.data_hash), parts.mime_type, parts.size,
                                        std::move(parts.metadata));
  if (!braid) return std::nullopt;
  if (source_gate) braid->tsmk.source_gate = core::types::SharedText(std::move(*source_gate));
  if (generated_by) braid->was_generated_by = std::move(*generated_by);
  if (witness) braid->witness = std::move(*witness);
  return std::vector<Counted>{{floor, std::move(*braid)}};
}

inline Found create_provenance_braid(std::string_view text, const app::AppState& state) {
  auto body = record_text<rest::CreateProvenanceBraidRequest>(text);
  if (!body) return std::nullopt;
  const std::size_t floor = rest::braid_floor(*body);
  // As create_provenance_braid builds it.
  core::types::BraidMetadata metadata;
  metadata.tags.reserve(body->tags.size());
  for (auto& t : body->tags) metadata.tags.emplace_back(std::move(t));
  auto braid = state.factory->from_hash(core::types::ContentHash(body->data_hash), body->mime_type, body->size,
                                        std::move(metadata));
  if (!braid) return std::nullopt;
  braid->was_attributed_to = core::agents::Did(std::move(body->was_attributed_to));
  braid->was_derived_from.clear();
  for (auto& h : body->was_derived_from) {
    braid->was_derived_from.push_back(core::entities::EntityReference::by_hash(core::types::ContentHash(std::move(h))));
  }
  return std::vector<Counted>{{floor, std::move(*braid)}};
}

inline Found create_typed_braid(std::string_view text, const app::AppState& state) {
  auto request = record_text<rpc::CreateBraidRequest>(text);
  if (!request) return std::nullopt;
  const std::size_t floor = rpc::braid_floor(*request);
  // As CorvaneServer::create_braid builds it.
  auto braid = state.factory->from_hash(std::move(request->data_hash), request->mime_type, request->size,
                                        std::move(request->metadata));
  if (!braid) return std::nullopt;
  return std::vector<Counted>{{floor, std::move(*braid)}};
}

inline Found record_contribution(std::string_view text, const app::AppState& state) {
  auto record = json_rpc_params<core::contributions::ContributionRecord>(text);
  if (!record) return std::nullopt;
  auto braid = state.factory->from_contribution(*record);
  if (!braid) return std::nullopt;
  return std::vector<Counted>{{factory::BraidFactory::contribution_floor(*record), std::move(*braid)}};
}

inline Found record_session(std::string_view text, const app::AppState& state) {
  auto session = json_rpc_params<core::contributions::SessionContribution>(text);
  if (!session) return std::nullopt;
  auto maker = state.factory->session_braids(*session, core::memory::unlimited());
  if (!maker) return std::nullopt;
  std::vector<Counted> out;
  for (const auto& record : session->contributions) {
    core::memory::Taken made(core::memory::unlimited());
    auto braid = maker->braid(record, made);
    if (!braid) return std::nullopt;
    out.push_back({factory::BraidFactory::contribution_floor(record), std::move(*braid)});
  }
  return out;
}

inline Found record_dehydration(std::string_view text, const app::AppState& state) {
  auto summary = json_rpc_params<core::witness::DehydrationSummary>(text);
  if (!summary) return std::nullopt;
  auto parts = jsonrpc::dehydration_parts(*summary);
  if (!parts) return std::nullopt;
  const std::size_t floor = parts->floor();
  const Recorder recorder(state);
  std::vector<Counted> out;
  auto add = [&](auto made) {
    if (!made) return false;
    out.push_back({floor, std::move(*made)});
    return true;
  };
  for (const auto& op : summary->operations) {
    if (!add(recorder.recording.build(std::string(op.content_hash.view()), "application/octet-stream", 0,
                                      std::string(op.agent.view()), std::nullopt, parts->tsmk))) {
      return std::nullopt;
    }
  }
  if (summary->operations.empty()) {
    const std::string agent =
        summary->agents.empty() ? std::string(jsonrpc::kUnknownAgent) : std::string(summary->agents.front().view());
    if (!add(recorder.recording.build(std::string(summary->merkle_root.view()), "application/x-merkle-root", 32,
                                      agent, std::nullopt, parts->tsmk))) {
      return std::nullopt;
    }
  }
  return out;
}

inline Found record_provenance(std::string_view text, const app::AppState& state) {
  auto request = json_rpc_params<jsonrpc::RecordProvenanceRequest>(text);
  if (!request) return std::nullopt;
  const core::types::SharedText source(request->source_ambrel);
  const Recorder recorder(state);
  std::vector<Counted> out;
  for (auto& vertex : request->vertices) {
    jsonrpc::RecordedParts parts = jsonrpc::provenance_parts(vertex, source);
    const std::size_t floor = parts.floor();
    std::string hash = "provenance:" + request->source_ambrel + ":" + vertex.session_id;
    if (!vertex.vertex_id.empty()) hash += ":" + vertex.vertex_id;
    auto made = recorder.recording.build(std::move(hash), "application/octet-stream", 0,
                                         vertex.agent.value_or(std::string(jsonrpc::kUnknownAgent)),
                                         std::move(parts.metadata), std::move(parts.tsmk));
    if (!made) return std::nullopt;
    out.push_back({floor, std::move(*made)});
  }
  return out;
}

inline Found attribute_pipeline(std::string_view text, const app::AppState& state) {
  auto request = json_rpc_params<jsonrpc::PipelineRequest>(text);
  if (!request) return std::nullopt;
  const core::types::SharedText session(request->session_id);
  const std::optional<core::types::SharedText> niche =
      request->niche ? std::optional<core::types::SharedText>(*request->niche) : std::nullopt;
  const Recorder recorder(state);
  std::vector<Counted> out;
  for (auto& summary : request->agent_summaries) {
    jsonrpc::RecordedParts parts = jsonrpc::attribution_parts(summary, request->agent_did, session, niche);
    const std::size_t floor = parts.floor();
    auto made = recorder.recording.build("pipeline:" + request->session_id + ":" + summary.agent_did,
                                         "application/octet-stream", 0, summary.agent_did,
                                         std::move(parts.metadata), std::move(parts.tsmk));
    if (!made) return std::nullopt;
    out.push_back({floor, std::move(*made)});
  }
  return out;
}

inline Found create_meta_braid(std::string_view text, const app::AppState& state) {
  auto p = json_rpc_params<jsonrpc::MetaBraidParams>(text);
  if (!p || p->braid_ids.empty()) return std::nullopt;
  const std::size_t floor = core::braid::meta_braid_floor(p->braid_ids, p->summary_type);
  auto braid =
      state.factory->meta_braid(p->braid_ids, std::move(p->summary_type), std::nullopt, core::memory::unlimited());
  if (!braid) return std::nullopt;
  return std::vector<Counted>{{floor, std::move(*braid)}};
}

inline Found compress_session(std::string_view text, const app::AppState& state) {
  auto session = json_rpc_params<compression::Session>(text);
  if (!session) return std::nullopt;
  auto plan = state.compression_engine->plan(*session, core::memory::unlimited());
  if (!plan || !plan->keeps()) return std::nullopt;
  const std::size_t floor = plan->braid_floor();
  auto result = state.compression_engine->carry_out(*session, std::move(*plan), core::memory::unlimited());
  if (!result) return std::nullopt;
  // The floor is the session's braid's, which comes first; a summary over
  // it is a meta-braid of one member.
  const std::vector<const core::braid::Braid*> braids = result->braids();
  if (braids.empty()) return std::nullopt;
  return std::vector<Counted>{{floor, *braids.front()}};
}

}  // namespace floors_detail

// Reads `params` as `path` reads its params: what the path would count and
// build, braid by braid; nothing when it would refuse the params or fail
// to build (answered before any floor matters).
[[nodiscard]] inline std::optional<std::vector<Counted>> counted(CreatePath path, std::string_view params,
                                                                const app::AppState& state) {
  switch (path) {
    case CreatePath::JsonRpcCreate: return floors_detail::create_braid(params, state);
    case CreatePath::RestCreate: return floors_detail::create_provenance_braid(params, state);
    case CreatePath::TypedCreate: return floors_detail::create_typed_braid(params, state);
    case CreatePath::Contribution: return floors_detail::record_contribution(params, state);
    case CreatePath::Session: return floors_detail::record_session(params, state);
    case CreatePath::Dehydration: return floors_detail::record_dehydration(params, state);
    case CreatePath::Provenance: return floors_detail::record_provenance(params, state);
    case CreatePath::Pipeline: return floors_detail::attribute_pipeline(params, state);
    case CreatePath::MetaBraid: return floors_detail::create_meta_braid(params, state);
    case CreatePath::Compression: return floors_detail::compress_session(params, state);
  }
  return std::nullopt;
}

// What the store counts of a braid it is given (BraidBackend::storable),
// and of it when it reads it back: the decoded footprint of the record
// text it writes. Nothing when the text does not read back.
[[nodiscard]] inline std::optional<std::size_t> stored_count(const core::braid::Braid& braid) {
  auto counted = core::braid::decoded_footprint(core::encoding::to_json_text(braid));
  if (!counted) return std::nullopt;
  return *counted;
}

}  // namespace corvane::service::testing

#pragma once

// The records of "pipeline.attribute", declared on the record framework:
// an object by exact member names (others skipped) or an array by position.

#include <optional>
#include <string>
#include <vector>

#include "corvane-core/encoding/record.hpp"

namespace corvane::service::jsonrpc {

// One agent's part in a pipeline session. Unrelated to the typed RPC record
// of the same purpose.
struct AgentContribution {
  std::string agent_did;
  std::string description;
  double weight = 1.0;
};

// The pipeline session, its own agent, an optional niche (null is none)
// and the contributing agents.
struct PipelineRequest {
  std::string session_id;
  std::string agent_did;
  std::optional<std::string> niche;
  std::vector<AgentContribution> agent_summaries;
};

// The digest over the recorded braids. "signature" and "content_ref" are
// never filled; absent members are left out.
struct PipelineResult {
  std::string dehydration_merkle_root;
  std::string commit_ref;
  std::optional<std::string> braid_ref;
  std::optional<std::string> signature;
  std::optional<std::string> content_ref;
};

}  // namespace corvane::service::jsonrpc

template <>
struct corvane::core::encoding::Record<corvane::service::jsonrpc::AgentContribution> {
  using T = corvane::service::jsonrpc::AgentContribution;
  static constexpr std::string_view name = "AgentContribution";
  static constexpr auto fields =
      std::make_tuple(field("agent_did", &T::agent_did), field("description", &T::description).with_default(),
                      field("weight", &T::weight).with_default([] { return 1.0; }));
};

template <>
struct corvane::core::encoding::Record<corvane::service::jsonrpc::PipelineRequest> {
  using T = corvane::service::jsonrpc::PipelineRequest;
  static constexpr std::string_view name = "PipelineRequest";
  static constexpr auto fields =
      std::make_tuple(field("session_id", &T::session_id), field("agent_did", &T::agent_did),
                      field("niche", &T::niche).with_default(),
                      field("agent_summaries", &T::agent_summaries).with_default());
};

template <>
struct corvane::core::encoding::Record<corvane::service::jsonrpc::PipelineResult> {
  using T = corvane::service::jsonrpc::PipelineResult;
  using Text = std::optional<std::string>;
  static constexpr std::string_view name = "PipelineResult";
  static constexpr auto fields = std::make_tuple(
      field("dehydration_merkle_root", &T::dehydration_merkle_root), field("commit_ref", &T::commit_ref),
      field("braid_ref", &T::braid_ref).omit_when(is_absent<Text>),
      field("signature", &T::signature).omit_when(is_absent<Text>),
      field("content_ref", &T::content_ref).omit_when(is_absent<Text>));
};

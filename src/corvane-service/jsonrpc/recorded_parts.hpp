#pragma once

// What the recording methods that build braids directly (Recording::build)
// give each braid beside its content hash, MIME type, size and agent, and
// the least that holds once read back: the figure each compares with the
// stored limit before the braid is built.

#include <cstddef>
#include <optional>
#include <string_view>

#include <tl/expected.hpp>

#include "corvane-core/braid/braid_metadata.hpp"
#include "corvane-core/braid/tessmark_attributes.hpp"
#include "corvane-core/encoding/json_value.hpp"
#include "corvane-core/error/corvane_error.hpp"
#include "corvane-core/types/shared_text.hpp"
#include "corvane-core/witness/dehydration_summary.hpp"
#include "corvane-service/jsonrpc/contribution_params.hpp"
#include "corvane-service/jsonrpc/pipeline_params.hpp"

namespace corvane::service::jsonrpc {

// A braid's metadata, when it has any, and its family attributes.
struct RecordedParts {
  std::optional<core::types::BraidMetadata> metadata;
  core::types::TessmarkAttributes tsmk;

  // The least the braid built with these parts holds for them once read
  // back (core::braid::decoded_floor of both); its other texts are left
  // out. Never more than the store counts of that braid.
  [[nodiscard]] std::size_t floor() const;
};

// "contribution.record_dehydration": the family attributes every braid of
// the summary carries, and no metadata; the braids share them, the
// summary's witnesses too, which are taken out of `summary`. Fails when
// the summary's compression facts could not be written and read back.
[[nodiscard]] tl::expected<RecordedParts, core::error::CorvaneError> dehydration_parts(
    core::witness::DehydrationSummary& summary);

// "contribution.record_provenance": the braid of one vertex, sharing the
// request's `source`. The vertex's event type is moved into it, not copied.
[[nodiscard]] RecordedParts provenance_parts(ProvenanceVertexRef& vertex, const core::types::SharedText& source);

// "pipeline.attribute": the braid of one agent's summary, sharing the
// request's `session` and `niche` and its own agent, `session_agent` (a
// JSON text value). The summary's description is moved into it, not copied.
[[nodiscard]] RecordedParts attribution_parts(AgentContribution& summary,
                                              const core::encoding::SharedJson& session_agent,
                                              const core::types::SharedText& session,
                                              const std::optional<core::types::SharedText>& niche);

}  // namespace corvane::service::jsonrpc

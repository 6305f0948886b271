/*
 * Builds the metadata and family attributes that go into a braid, one function for each kind of
 * recording: a dehydration summary, a provenance vertex or an agent's contribution. Each function
 * fills a RecordedParts from its input, moving some members out of it, so the input must not be
 * relied on for those afterwards. The size floor is then computed from the filled parts.
 */
#include "corvane-service/jsonrpc/recorded_parts.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "corvane-core/braid/footprint.hpp"
#include "corvane-core/types/compression_meta.hpp"
#include "corvane-core/version.hpp"

namespace corvane::service::jsonrpc {

using core::types::SharedText;

std::size_t RecordedParts::floor() const {
  return core::braid::decoded_floor(metadata) + core::braid::decoded_floor(tsmk);
}

tl::expected<RecordedParts, core::error::CorvaneError> dehydration_parts(core::witness::DehydrationSummary& s) {
  RecordedParts parts;
  core::types::TessmarkAttributes& t = parts.tsmk;
  t.source_ambrel = SharedText(s.source_ambrel);
  t.session_ref = SharedText(s.session_id);
  if (s.niche) t.niche = SharedText(*s.niche);
  // The summary's witness list is left moved-from even when the compression step below fails, so
  // anything that needs it, such as a length check, has to come before this call.
  t.witnesses = core::types::SharedList<core::witness::Witness>(std::move(s.witnesses));
  // The vertex and branch counts are read only when a ratio is given; without one, the compression
  // attribute stays unset and the counts are not recorded here.
  if (s.compression_ratio) {
    auto meta = core::types::CompressionMeta::make(s.vertex_count, s.branch_count, *s.compression_ratio, {});
    if (!meta) return tl::unexpected(std::move(meta.error()));
    t.compression = std::move(*meta);
  }
  return parts;
}

RecordedParts provenance_parts(ProvenanceVertexRef& vertex, const SharedText& source) {
  RecordedParts parts;
  core::types::BraidMetadata& metadata = parts.metadata.emplace();
  // A zero timestamp counts as not given and adds no entry, though the metadata itself is still
  // present, with nothing in it.
  if (vertex.timestamp != 0) metadata.custom.emplace("vertex_timestamp", vertex.timestamp);
  // Each braid refers to the session of its own vertex.
  parts.tsmk.source_ambrel = source;
  parts.tsmk.session_ref = SharedText(vertex.session_id);
  parts.tsmk.niche = SharedText(std::move(vertex.event_type));
  return parts;
}

RecordedParts attribution_parts(AgentContribution& summary, const core::encoding::SharedJson& session_agent,
                                const SharedText& session, const std::optional<SharedText>& niche) {
  RecordedParts parts;
  core::types::BraidMetadata& metadata = parts.metadata.emplace();
  // An empty description leaves the field unset instead of storing an empty text.
  if (!summary.description.empty()) metadata.description = SharedText(std::move(summary.description));
  metadata.custom.emplace("attribution.weight", summary.weight);
  metadata.custom.emplace("attribution.session_agent", session_agent);
  parts.tsmk.source_ambrel = SharedText(core::kServiceName);
  parts.tsmk.session_ref = session;
  parts.tsmk.niche = niche;
  return parts;
}

}  // namespace corvane::service::jsonrpc

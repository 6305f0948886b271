#include "corvane-compression/compression_engine.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "corvane-core/activities/activity.hpp"
#include "corvane-core/braid/builder.hpp"
#include "corvane-core/types/compression_meta.hpp"

namespace corvane::compression {

namespace {

using core::entities::EntityReference;

EntityReference root_reference(const SessionVertex& root) { return EntityReference::by_hash(root.data_hash); }

}  // namespace

CompressionEngine::CompressionEngine(std::shared_ptr<const factory::BraidFactory> factory)
    : source_("unknown"), factory_(std::move(factory)) {}

CompressionEngine CompressionEngine::with_source(std::string name) && {
  source_ = core::types::SharedText(std::move(name));
  return std::move(*this);
}

CompressionExpected<CompressionResult> CompressionEngine::compress(const Session& session) const {
  auto analysis = analyzer_.analyze(session);
  if (!analysis) return tl::unexpected(std::move(analysis.error()));
  const CompressionStrategy strategy = analyzer_.select_strategy(*analysis);

  if (const auto* discard = std::get_if<CompressionStrategy::Discard>(&strategy.value)) {
    return CompressionResult{CompressionResult::None{discard->reason}};
  }
  auto braid = compress_single(session, *analysis);
  if (!braid) return tl::unexpected(std::move(braid.error()));
  if (std::holds_alternative<CompressionStrategy::Single>(strategy.value)) {
    return CompressionResult{CompressionResult::Single{std::move(*braid)}};
  }

  // Per branch or in levels: the plans' details are not carried out; the
  // session's braid comes first and its summary last.
  CompressionResult::Multiple multiple;
  if (config_.generate_summaries) {
    const core::types::BraidId members[] = {braid->id};
    auto summary = factory_->session_summary(session.id, members, std::nullopt);
    if (!summary) return tl::unexpected(CompressionError(std::move(summary.error())));
    multiple.summary = std::move(*summary);
  }
  multiple.braids.push_back(std::move(*braid));
  return CompressionResult{std::move(multiple)};
}

CompressionExpected<core::braid::Braid> CompressionEngine::compress_single(const Session& session,
                                                                           const SessionAnalysis& analysis) const {
  const std::vector<const SessionVertex*> committed = session.committed_vertices();
  if (committed.empty()) return tl::unexpected(CompressionError::no_committed_vertices());
  const SessionVertex& last = *committed.back();
  const std::vector<const SessionVertex*> roots = session.roots();

  // The facts first: a ratio that could not be written and read back is
  // refused before anything is built.
  const double ratio = 1.0 / static_cast<double>(std::max<std::uint64_t>(analysis.vertex_count, 1));
  auto facts = core::types::CompressionMeta::make(analysis.vertex_count, analysis.branch_count, ratio, {});
  if (!facts) return tl::unexpected(CompressionError(std::move(facts.error())));

  auto activity_builder = core::activities::Activity::builder(core::activities::ActivityType::Kind::SessionCommit)
                              .session_ref(session.id);
  activity_builder.tsmk.compute_units = session.compute_units;
  activity_builder.started_at_time = session.started_at;
  activity_builder.ended_at_time = session.ended_at;
  for (const auto& agent : analysis.contributors) {
    activity_builder = std::move(activity_builder)
                           .associated_with(core::agents::AgentAssociation(agent, core::agents::AgentRole::contributor()));
  }
  for (const SessionVertex* root : roots) {
    activity_builder = std::move(activity_builder)
                           .uses(core::activities::UsedEntity{root_reference(*root),
                                                              core::activities::EntityRole::Kind::Reference,
                                                              std::nullopt, std::nullopt});
  }

  core::types::BraidMetadata metadata;
  metadata.title = core::types::SharedText("Session " + session.id);
  metadata.description = core::types::SharedText(
      fmt::format("Compressed from {} vertices ({} committed)", analysis.vertex_count, analysis.committed_count));

  core::types::TessmarkAttributes tsmk;
  tsmk.source_ambrel = source_;
  tsmk.session_ref = session.id;
  tsmk.compression = std::move(*facts);

  auto built = core::braid::Braid::builder()
                   .data_hash(last.data_hash)
                   .mime_type(std::string_view(last.mime_type))
                   .with_size(last.size)
                   .attributed_to(last.agent)
                   .generated_by(std::move(activity_builder).build())
                   .metadata(std::move(metadata))
                   .tsmk(std::move(tsmk))
                   .build();
  if (!built) return tl::unexpected(CompressionError(std::move(built.error())));

  built->was_derived_from.clear();
  for (const SessionVertex* root : roots) built->was_derived_from.push_back(root_reference(*root));
  return std::move(*built);
}

}  // namespace corvane::compression

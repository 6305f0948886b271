#include "corvane-compression/compression_engine.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "corvane-core/activities/activity.hpp"
#include "corvane-core/braid/builder.hpp"
#include "corvane-core/braid/footprint.hpp"
#include "corvane-core/memory/heap_size.hpp"
#include "corvane-core/memory/sub_allowance.hpp"
#include "corvane-core/types/compression_meta.hpp"

namespace corvane::compression {

namespace heap = core::memory::heap;
using core::braid::footprint;
using core::braid::Texts;
using core::entities::EntityReference;
using core::memory::Taken;

namespace {

EntityReference root_reference(const SessionVertex& root) { return EntityReference::by_hash(root.data_hash); }

}  // namespace

CompressionEngine::CompressionEngine(std::shared_ptr<const factory::BraidFactory> factory)
    : source_("unknown"), factory_(std::move(factory)) {}

CompressionEngine CompressionEngine::with_source(std::string name) && {
  source_ = core::types::SharedText(std::move(name));
  return std::move(*this);
}

bool CompressionPlan::keeps() const noexcept {
  return !std::holds_alternative<CompressionStrategy::Discard>(strategy_.value);
}

CompressionExpected<CompressionResult> CompressionEngine::compress(const Session& session,
                                                                  core::memory::Allowance& allowance) const {
  auto planned = plan(session, allowance);
  if (!planned) return tl::unexpected(std::move(planned.error()));
  return carry_out(session, std::move(*planned), allowance);
}

CompressionExpected<CompressionPlan> CompressionEngine::plan(const Session& session,
                                                            core::memory::Allowance& allowance) const {
  // What the analysis holds is needed only while the compression runs: it
  // is taken through an allowance of its own, all given back with the plan.
  auto analysis_memory = std::make_unique<core::memory::SubAllowance>(allowance);
  auto analysis = analyzer_.analyze(session, *analysis_memory);
  if (!analysis) return tl::unexpected(std::move(analysis.error()));
  CompressionStrategy strategy = analyzer_.select_strategy(*analysis);
  const bool discarded = std::holds_alternative<CompressionStrategy::Discard>(strategy.value);
  const std::size_t floor = discarded ? 0 : session_braid_floor(session, *analysis);
  return CompressionPlan(std::move(analysis_memory), std::move(*analysis), std::move(strategy), floor);
}

// The session braid's lists (session_braid below): an association for each
// contributor, and for each root a used entity and a reference, each of
// which decodes the root's content hash as a text of its own.
std::size_t CompressionEngine::session_braid_floor(const Session& session, const SessionAnalysis& analysis) {
  using core::braid::list_floor;
  using core::braid::text_floor;
  std::size_t floor = list_floor<core::agents::AgentAssociation>(analysis.contributors.size());
  for (const auto& agent : analysis.contributors) floor += text_floor(agent.view().size());
  std::size_t roots = 0;
  for (const SessionVertex& v : session.vertices) {
    if (!v.parents.empty()) continue;
    ++roots;
    floor += 2 * text_floor(v.data_hash.view().size());
  }
  return floor + list_floor<core::activities::UsedEntity>(roots) + list_floor<EntityReference>(roots);
}

CompressionExpected<CompressionResult> CompressionEngine::carry_out(const Session& session, CompressionPlan plan,
                                                                   core::memory::Allowance& allowance) const {
  const SessionAnalysis& analysis = plan.analysis_;
  if (const auto* discard = std::get_if<CompressionStrategy::Discard>(&plan.strategy_.value)) {
    return CompressionResult{CompressionResult::None{discard->reason}};
  }
  // What the result holds stays taken once it is answered.
  Taken kept(allowance);
  auto braid = session_braid(session, analysis, kept);
  if (!braid) return tl::unexpected(std::move(braid.error()));
  if (std::holds_alternative<CompressionStrategy::Single>(plan.strategy_.value)) {
    kept.keep();
    return CompressionResult{CompressionResult::Single{std::move(*braid)}};
  }

  // Per branch or in levels: the plans' details are not carried out; the
  // session's braid comes first and its summary last.
  CompressionResult::Multiple multiple;
  if (!kept.take(heap::vector_storage(1, sizeof(core::braid::Braid)))) {
    return tl::unexpected(CompressionError::budget_spent());
  }
  multiple.braids.reserve(1);
  if (config_.generate_summaries) {
    const core::types::BraidId members[] = {braid->id};
    // The summary's takes are left with the allowance once it is made.
    auto summary = factory_->session_summary(session.id, members, std::nullopt, allowance);
    if (!summary) return tl::unexpected(CompressionError::of_factory(std::move(summary.error())));
    multiple.summary = std::move(*summary);
  }
  multiple.braids.push_back(std::move(*braid));
  kept.keep();
  return CompressionResult{std::move(multiple)};
}

CompressionExpected<core::braid::Braid> CompressionEngine::compress_single(const Session& session,
                                                                           const SessionAnalysis& analysis,
                                                                           core::memory::Allowance& allowance) const {
  Taken kept(allowance);
  auto braid = session_braid(session, analysis, kept);
  if (braid) kept.keep();
  return braid;
}

CompressionExpected<core::braid::Braid> CompressionEngine::session_braid(const Session& session,
                                                                         const SessionAnalysis& analysis,
                                                                         Taken& kept) const {
  const auto spent = [] { return tl::unexpected(CompressionError::budget_spent()); };
  const auto last_committed = std::find_if(session.vertices.rbegin(), session.vertices.rend(),
                                           [](const SessionVertex& v) { return v.committed; });
  if (last_committed == session.vertices.rend()) return tl::unexpected(CompressionError::no_committed_vertices());
  const SessionVertex& last = *last_committed;
  const auto is_root = [](const SessionVertex& v) { return v.parents.empty(); };
  const auto roots = static_cast<std::size_t>(std::count_if(session.vertices.begin(), session.vertices.end(), is_root));

  // The facts first: a ratio that could not be written and read back is
  // refused before anything is built.
  const double ratio = 1.0 / static_cast<double>(std::max<std::uint64_t>(analysis.vertex_count, 1));
  auto facts = core::types::CompressionMeta::make(analysis.vertex_count, analysis.branch_count, ratio, {});
  if (!facts) return tl::unexpected(CompressionError(std::move(facts.error())));

  // The braid without its lists: bounded before it is made by the texts it
  // copies (the session's identifier three times, the last vertex's MIME
  // type, hash and agent) and what the builder adds, settled to what it
  // came to once built.
  using factory::copied_text_bound;
  const std::size_t bound = factory::kBuiltBraidBound + 3 * copied_text_bound(session.id.size() + 8) +
                            copied_text_bound(last.mime_type.size()) +
                            2 * copied_text_bound(last.data_hash.view().size() + 16) +
                            copied_text_bound(last.agent.view().size()) + copied_text_bound(source_.view().size());
  if (!kept.take(bound)) return spent();

  auto activity_builder = core::activities::Activity::builder(core::activities::ActivityType::Kind::SessionCommit)
                              .session_ref(session.id);
  activity_builder.tsmk.compute_units = session.compute_units;
  activity_builder.started_at_time = session.started_at;
  activity_builder.ended_at_time = session.ended_at;

  core::types::BraidMetadata metadata;
  metadata.title = core::types::SharedText("Session " + session.id);
  metadata.description = core::types::SharedText(
      fmt::format("Compressed from {} vertices ({} committed)", analysis.vertex_count, analysis.committed_count));

  core::types::TessmarkAttributes tsmk;
  tsmk.source_ambrel = source_;
  tsmk.session_ref = core::types::SharedText(session.id);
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
  if (!kept.settle(bound, footprint(*built, Texts::Owned))) return spent();

  // The lists, one entry per contributor or root, each taken whole before
  // it is made. An entry shares the session's texts: its place in the list
  // is all it holds.
  if (!kept.take(heap::vector_storage(analysis.contributors.size(), sizeof(core::agents::AgentAssociation)) +
                 heap::vector_storage(roots, sizeof(core::activities::UsedEntity)) +
                 heap::vector_storage(roots, sizeof(EntityReference)))) {
    return spent();
  }
  core::activities::Activity& activity = *built->was_generated_by;
  activity.was_associated_with.reserve(analysis.contributors.size());
  for (const auto& agent : analysis.contributors) {
    activity.was_associated_with.emplace_back(agent, core::agents::AgentRole::contributor());
  }
  activity.used.reserve(roots);
  built->was_derived_from.clear();
  built->was_derived_from.reserve(roots);
  for (const SessionVertex& v : session.vertices) {
    if (!is_root(v)) continue;
    activity.used.push_back(core::activities::UsedEntity{root_reference(v), core::activities::EntityRole::Kind::Reference,
                                                         std::nullopt, std::nullopt});
    built->was_derived_from.push_back(root_reference(v));
  }
  return std::move(*built);
}

}  // namespace corvane::compression

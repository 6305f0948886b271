#include "corvane-compression/session_analyzer.hpp"

#include <algorithm>
#include <unordered_set>

#include "corvane-compression/session_graph.hpp"
#include "corvane-core/braid/footprint.hpp"
#include "corvane-core/memory/allocation.hpp"

namespace corvane::compression {

namespace heap = core::memory::heap;
using core::braid::footprint;
using core::braid::Texts;
using core::memory::Taken;

namespace {

// Rule 7's bound on tips per branch point: fewer tips than half the branch
// points means the branches mostly merged again.
constexpr double kPerBranchRatio = 0.5;

// Fills `out` with the distinct agents of the session in the order in which
// they first appear (Session::contributors()), its storage taken on `kept`
// at its length. The index of agents seen is held only while this runs.
// False when a take is refused.
bool contributors_of(const Session& session, std::vector<core::agents::Did>& out, Taken& kept) {
  Taken scratch(kept.allowance());
  std::unordered_set<std::string_view> unseen;
  for (const auto& v : session.vertices) {
    if (unseen.contains(v.agent.view())) continue;
    if (!core::memory::room_for_node(unseen, 0, scratch)) return false;
    unseen.insert(v.agent.view());
  }
  if (!kept.take(heap::vector_storage(unseen.size(), sizeof(core::agents::Did)))) return false;
  out.reserve(unseen.size());
  // Each agent is taken out of the index where it first appears.
  for (const auto& v : session.vertices) {
    if (unseen.erase(v.agent.view()) != 0) out.push_back(v.agent);
  }
  return true;
}

}  // namespace

CompressionExpected<SessionAnalysis> SessionAnalyzer::analyze(const Session& session,
                                                              core::memory::Allowance& allowance) const {
  const auto spent = [] { return tl::unexpected(CompressionError::budget_spent()); };
  // What the analysis keeps, left taken when it is answered; the graph's
  // own account goes back with the graph.
  Taken kept(allowance);
  // One resolution of the parent references serves every measure; the
  // values are those of the session's own measures.
  auto graph = SessionGraph::within(session, allowance);
  if (!graph) return spent();
  const auto tips = graph->tips();
  if (!tips) return spent();
  const std::size_t n = session.vertices.size();

  SessionAnalysis a;
  a.branch_count = graph->branch_count();
  a.branch_ratio =
      a.branch_count == 0 ? 1.0 : static_cast<double>(tips->size()) / static_cast<double>(a.branch_count);
  a.coherence = tips->size() <= 1 ? 1.0
                                  : 1.0 - std::min(static_cast<double>(tips->size()) /
                                                       static_cast<double>(std::max<std::size_t>(n, 1)),
                                                   1.0);
  for (const auto& v : session.vertices) {
    auto type = a.activity_types.find(v.activity_type);
    if (type == a.activity_types.end()) {
      if (!core::memory::room_for_node(a.activity_types, footprint(v.activity_type, Texts::Owned), kept)) {
        return spent();
      }
      type = a.activity_types.emplace(v.activity_type, 0).first;
    }
    ++type->second;
    if (v.committed) ++a.committed_count;
  }
  const auto depth = graph->max_depth(*tips);
  if (!depth) return spent();
  a.max_depth = *depth;

  // The hashes of the committed tips and the distinct agents, each list
  // taken at its length before it is made; their entries share the
  // session's texts.
  std::size_t outputs = 0;
  for (std::size_t t : *tips) outputs += session.vertices[t].committed ? 1 : 0;
  if (!kept.take(heap::vector_storage(outputs, sizeof(core::types::ContentHash)))) return spent();
  a.unique_outputs.reserve(outputs);
  for (std::size_t t : *tips) {
    if (session.vertices[t].committed) a.unique_outputs.push_back(session.vertices[t].data_hash);
  }
  if (!contributors_of(session, a.contributors, kept)) return spent();

  a.temporal_span = session.temporal_span();
  a.vertex_count = n;
  a.outcome = session.outcome;
  a.hint = session.compression_hint;
  kept.keep();
  return a;
}

CompressionStrategy SessionAnalyzer::select_strategy(const SessionAnalysis& a) const {
  using S = CompressionStrategy;
  const auto discard = [](DiscardReason reason) { return S{S::Discard{reason}}; };

  if (config_.honor_hints && a.hint == CompressionHint::Ephemeral) return discard(DiscardReason::Ephemeral);
  if (config_.honor_hints && (a.hint == CompressionHint::Single || a.hint == CompressionHint::Atomic) &&
      a.committed_count > 0) {
    return S{S::Single{}};
  }
  if (a.outcome == SessionOutcome::Rollback) return discard(DiscardReason::Rollback);
  if (a.vertex_count == 0) return discard(DiscardReason::EmptySession);
  if (a.committed_count == 0) return discard(DiscardReason::ExploratoryOnly);
  if (a.vertex_count < config_.split_threshold && a.coherence > config_.coherence_threshold &&
      a.unique_outputs.size() < 2) {
    return S{S::Single{}};
  }
  if (a.branch_count > 0 && a.branch_ratio < kPerBranchRatio) return S{S::PerBranch{}};
  if (a.vertex_count > config_.hierarchical_threshold) {
    using G = GroupingStrategy;
    std::vector<HierarchyLevel> levels = {
        {0, G{G::ByDepth{10}}, 10},
        {1, G{G::ByAgent{}}, 20},
    };
    // Above twice the threshold, written so that no sum can overflow.
    if (a.vertex_count - config_.hierarchical_threshold > config_.hierarchical_threshold) {
      levels.push_back({2, G{G::ByDepth{5}}, 10});
    }
    return S{S::Hierarchical{std::move(levels)}};
  }
  return S{S::Single{}};
}

std::vector<BranchSpec> SessionAnalyzer::identify_branches(const Session& session) const {
  std::vector<BranchSpec> out;
  std::size_t i = 0;
  for (const SessionVertex* tip : session.tips()) {
    out.push_back(BranchSpec("branch-" + std::to_string(i++), tip->id).with_tip(tip->id));
  }
  return out;
}

}  // namespace corvane::compression

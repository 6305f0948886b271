#include "corvane-compression/session_analyzer.hpp"

#include <algorithm>

#include "corvane-compression/session_graph.hpp"

namespace corvane::compression {

namespace {

// Rule 7's bound on tips per branch point: fewer tips than half the branch
// points means the branches mostly merged again.
constexpr double kPerBranchRatio = 0.5;

}  // namespace

CompressionExpected<SessionAnalysis> SessionAnalyzer::analyze(const Session& session) const {
  // One resolution of the parent references serves every measure; the
  // values are those of the session's own measures.
  const SessionGraph graph(session);
  const std::vector<std::size_t> tips = graph.tips();
  const std::size_t n = session.vertices.size();

  SessionAnalysis a;
  a.branch_count = graph.branch_count();
  a.branch_ratio =
      a.branch_count == 0 ? 1.0 : static_cast<double>(tips.size()) / static_cast<double>(a.branch_count);
  a.coherence = tips.size() <= 1 ? 1.0
                                 : 1.0 - std::min(static_cast<double>(tips.size()) /
                                                      static_cast<double>(std::max<std::size_t>(n, 1)),
                                                  1.0);
  for (const auto& v : session.vertices) {
    ++a.activity_types[v.activity_type];
    if (v.committed) ++a.committed_count;
  }
  a.max_depth = graph.max_depth(tips);
  for (std::size_t t : tips) {
    if (session.vertices[t].committed) a.unique_outputs.push_back(session.vertices[t].data_hash);
  }
  a.contributors = session.contributors();
  a.temporal_span = session.temporal_span();
  a.vertex_count = n;
  a.outcome = session.outcome;
  a.hint = session.compression_hint;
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

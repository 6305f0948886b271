#pragma once

#include <vector>

#include "corvane-compression/branch_spec.hpp"
#include "corvane-compression/compression_config.hpp"
#include "corvane-compression/compression_error.hpp"
#include "corvane-compression/compression_strategy.hpp"
#include "corvane-compression/session.hpp"
#include "corvane-compression/session_analysis.hpp"
#include "corvane-core/memory/allowance.hpp"

namespace corvane::compression {

// Measures a session once and decides from the measures how it is to be
// compressed. Holds only its configuration: immutable, shareable, and every
// call only reads its arguments.
class SessionAnalyzer {
 public:
  SessionAnalyzer() = default;
  explicit SessionAnalyzer(CompressionConfig config) : config_(config) {}

  [[nodiscard]] const CompressionConfig& config() const noexcept { return config_; }

  // The measures of the session. What the analysis holds is taken from
  // `allowance` before it is made and stays taken: the caller gives it back
  // with the analysis. What the measuring holds only while it runs (the
  // resolved graph, the walk, the index of agents) is given back before it
  // returns. CompressionError::budget_spent(), with nothing left taken,
  // when a take is refused; no session makes it fail otherwise.
  [[nodiscard]] CompressionExpected<SessionAnalysis> analyze(const Session& session,
                                                             core::memory::Allowance& allowance) const;

  // The first rule that applies decides; every comparison is strict:
  //   1. hint Ephemeral (hints honoured): Discard Ephemeral
  //   2. hint Single or Atomic (hints honoured) and a committed vertex: Single
  //   3. outcome Rollback: Discard Rollback
  //   4. no vertices: Discard EmptySession
  //   5. no committed vertex: Discard ExploratoryOnly
  //   6. vertices < split threshold, coherence > coherence threshold and
  //      fewer than 2 unique outputs: Single
  //   7. branch points and branch ratio < 0.5: PerBranch (no branches listed)
  //   8. vertices > hierarchical threshold: Hierarchical, two levels, a third
  //      above twice the threshold
  //   9. otherwise Single
  [[nodiscard]] CompressionStrategy select_strategy(const SessionAnalysis& analysis) const;

  // One branch per tip, in tip order: "branch-{i}", headed by the tip and
  // with the tip as its only tip; no vertices listed.
  [[nodiscard]] std::vector<BranchSpec> identify_branches(const Session& session) const;

 private:
  CompressionConfig config_;
};

}  // namespace corvane::compression

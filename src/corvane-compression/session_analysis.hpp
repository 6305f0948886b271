#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "corvane-compression/compression_hint.hpp"
#include "corvane-compression/session_outcome.hpp"
#include "corvane-core/activities/activity_type.hpp"
#include "corvane-core/agents/did.hpp"
#include "corvane-core/types/content_hash.hpp"

namespace corvane::compression {

// The measures of one session on which strategy selection rests. Made once
// per compression and dropped after it.
struct SessionAnalysis {
  std::vector<core::types::ContentHash> unique_outputs;  // committed tips' hashes, session order
  std::vector<core::agents::Did> contributors;           // distinct agents, first appearance first
  std::unordered_map<core::activities::ActivityType, std::uint64_t> activity_types;  // vertices per type
  std::uint64_t vertex_count = 0;
  std::uint64_t branch_count = 0;
  std::uint64_t max_depth = 0;
  double branch_ratio = 1.0;  // tips ÷ branch_count; 1.0 without branch points
  double coherence = 1.0;     // 0.0 to 1.0: how few of the vertices are open ends
  std::uint64_t temporal_span = 0;  // nanoseconds
  std::uint64_t committed_count = 0;
  SessionOutcome outcome = SessionOutcome::Committed;
  CompressionHint hint = CompressionHint::Auto;
};

}  // namespace corvane::compression

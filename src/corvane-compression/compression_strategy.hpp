#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "corvane-compression/branch_spec.hpp"
#include "corvane-compression/discard_reason.hpp"
#include "corvane-compression/grouping_strategy.hpp"

namespace corvane::compression {

// One level of a hierarchical plan: its number (0 for the first), how it
// groups, and its limit (how many groups of the level below one group of
// this level takes at most).
struct HierarchyLevel {
  std::uint32_t level = 0;
  GroupingStrategy grouping;
  std::uint64_t parameter = 0;

  friend bool operator==(const HierarchyLevel&, const HierarchyLevel&) = default;
};

// What to make of a session.
struct CompressionStrategy {
  // No braid at all.
  struct Discard {
    DiscardReason reason;
    friend bool operator==(const Discard&, const Discard&) = default;
  };
  // One braid for the whole session.
  struct Single {
    friend bool operator==(const Single&, const Single&) = default;
  };
  // A plan per branch (strategy selection leaves the list empty).
  struct PerBranch {
    std::vector<BranchSpec> branches;
    friend bool operator==(const PerBranch&, const PerBranch&) = default;
  };
  // A plan of grouping levels.
  struct Hierarchical {
    std::vector<HierarchyLevel> levels;
    friend bool operator==(const Hierarchical&, const Hierarchical&) = default;
  };

  std::variant<Discard, Single, PerBranch, Hierarchical> value;

  friend bool operator==(const CompressionStrategy&, const CompressionStrategy&) = default;
};

}  // namespace corvane::compression

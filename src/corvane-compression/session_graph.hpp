#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "corvane-core/memory/allowance.hpp"

namespace corvane::compression {

struct Session;
struct SessionVertex;

// The parent references of a session resolved once, so that the measures
// need one hash lookup per reference instead of one per question.
//
// Every vertex identifier resolves to its *canonical* vertex: the last vertex
// in session order with that identifier (a later vertex wins a repeated
// identifier). Per canonical vertex the graph counts how often its
// identifier occurs in parent lists; parent texts that name no vertex are
// counted apart. Each vertex's parent list is kept in order as canonical
// positions, kOutside for a text that names no vertex.
//
// Memory: everything the graph holds is taken from the allowance it was
// made with before it is made, on the graph's own account, which is given
// back when the graph goes; so is the list tips() answers. A walk's memo and
// stack are taken while it runs and given back when it ends. A measure
// whose take is refused answers nothing. The account is kept without a
// lock: tips() is for one thread at a time.
//
// REQUIRES: the session outlives the graph and is not changed meanwhile (the
// graph holds views of its identifiers); what a measure returns does not
// outlive the graph (its storage is on the graph's account).
class SessionGraph {
 public:
  static constexpr std::size_t kOutside = SIZE_MAX;

  // The graph of `session`; nothing, with nothing left taken, when a take
  // is refused.
  [[nodiscard]] static std::optional<SessionGraph> within(const Session& session, core::memory::Allowance& allowance);
  // The same, drawing on nothing: for the session's own measures, which
  // only callers that hold the session themselves use.
  explicit SessionGraph(const Session& session);

  [[nodiscard]] std::size_t size() const noexcept { return vertices_.size(); }
  [[nodiscard]] const SessionVertex& vertex(std::size_t position) const noexcept { return *vertices_[position]; }
  // The canonical position of vertex `position`'s identifier.
  [[nodiscard]] std::size_t canonical(std::size_t position) const noexcept { return canonical_[position]; }
  // Whether vertex `position`'s identifier occurs in any parent list.
  [[nodiscard]] bool is_parent(std::size_t position) const noexcept {
    return parent_uses_[canonical_[position]] != 0;
  }
  // The resolved parents of vertex `position`, in order.
  [[nodiscard]] const std::size_t* parents_begin(std::size_t position) const noexcept {
    return targets_.data() + offsets_[position];
  }
  [[nodiscard]] const std::size_t* parents_end(std::size_t position) const noexcept {
    return targets_.data() + offsets_[position + 1];
  }
  // Positions of the tips, in session order; nothing when refused.
  [[nodiscard]] std::optional<std::vector<std::size_t>> tips();
  // Parent texts occurring two or more times, vertices or not.
  [[nodiscard]] std::size_t branch_count() const;
  // The largest depth of the tips (see DepthWalk); 0 without tips; nothing
  // when refused.
  [[nodiscard]] std::optional<std::size_t> max_depth(const std::vector<std::size_t>& tips) const;

  // Depth of vertex `position`, memoised in `memo` (one slot per canonical
  // vertex, kUnknown until worked out). Keeps its own stack: no recursion.
  // Nothing when the stack's growth is refused (the memo then holds only
  // finished depths and marks of the abandoned walk: start a new memo).
  static constexpr std::size_t kUnknown = SIZE_MAX;
  [[nodiscard]] std::optional<std::size_t> depth_of(std::size_t position, std::vector<std::size_t>& memo) const;

 private:
  explicit SessionGraph(core::memory::Allowance& allowance) : taken_(allowance) {}
  // Resolves the session's references; false when a take was refused.
  [[nodiscard]] bool resolve(const Session& session);

  core::memory::Taken taken_;  // what the graph and its measures hold
  std::vector<const SessionVertex*> vertices_;
  std::vector<std::size_t> canonical_;
  std::vector<std::size_t> parent_uses_;  // by canonical position
  std::unordered_map<std::string_view, std::size_t> outside_uses_;
  std::vector<std::size_t> offsets_;  // size() + 1 entries into targets_
  std::vector<std::size_t> targets_;
};

}  // namespace corvane::compression

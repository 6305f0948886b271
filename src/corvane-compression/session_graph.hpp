#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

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
// REQUIRES: the session outlives the graph and is not changed meanwhile (the
// graph holds views of its identifiers).
class SessionGraph {
 public:
  static constexpr std::size_t kOutside = SIZE_MAX;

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
  // Positions of the tips, in session order.
  [[nodiscard]] std::vector<std::size_t> tips() const;
  // Parent texts occurring two or more times, vertices or not.
  [[nodiscard]] std::size_t branch_count() const;
  // The largest depth of the tips (see DepthWalk); 0 without tips.
  [[nodiscard]] std::size_t max_depth(const std::vector<std::size_t>& tips) const;

  // Depth of vertex `position`, memoised in `memo` (one slot per canonical
  // vertex, kUnknown until worked out). Keeps its own stack: no recursion.
  static constexpr std::size_t kUnknown = SIZE_MAX;
  [[nodiscard]] std::size_t depth_of(std::size_t position, std::vector<std::size_t>& memo) const;

 private:
  std::vector<const SessionVertex*> vertices_;
  std::vector<std::size_t> canonical_;
  std::vector<std::size_t> parent_uses_;  // by canonical position
  std::unordered_map<std::string_view, std::size_t> outside_uses_;
  std::vector<std::size_t> offsets_;  // size() + 1 entries into targets_
  std::vector<std::size_t> targets_;
};

}  // namespace corvane::compression

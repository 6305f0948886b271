#include "corvane-compression/session_graph.hpp"

#include <algorithm>

#include "corvane-compression/session.hpp"

namespace corvane::compression {

SessionGraph::SessionGraph(const Session& session) {
  const std::size_t n = session.vertices.size();
  vertices_.reserve(n);
  std::unordered_map<std::string_view, std::size_t> position;
  position.reserve(n);
  // A vertex whose identifier comes again later points at that later vertex;
  // following the links from the end gives every vertex its canonical one.
  std::vector<std::size_t> next_same(n, kOutside);
  for (std::size_t i = 0; i < n; ++i) {
    vertices_.push_back(&session.vertices[i]);
    const auto [slot, inserted] = position.try_emplace(std::string_view(session.vertices[i].id), i);
    if (!inserted) {
      next_same[slot->second] = i;
      slot->second = i;
    }
  }
  canonical_.resize(n);
  for (std::size_t i = n; i-- > 0;) canonical_[i] = next_same[i] == kOutside ? i : canonical_[next_same[i]];

  parent_uses_.assign(n, 0);
  offsets_.reserve(n + 1);
  offsets_.push_back(0);
  for (std::size_t i = 0; i < n; ++i) {
    for (const auto& p : vertices_[i]->parents) {
      const auto found = position.find(p);
      if (found == position.end()) {
        ++outside_uses_[p];
        targets_.push_back(kOutside);
      } else {
        ++parent_uses_[found->second];
        targets_.push_back(found->second);
      }
    }
    offsets_.push_back(targets_.size());
  }
}

std::vector<std::size_t> SessionGraph::tips() const {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < size(); ++i) {
    if (!is_parent(i)) out.push_back(i);
  }
  return out;
}

std::size_t SessionGraph::branch_count() const {
  std::size_t count = 0;
  // Each identifier counted once, at its canonical vertex.
  for (std::size_t i = 0; i < size(); ++i) {
    if (canonical_[i] == i && parent_uses_[i] >= 2) ++count;
  }
  for (const auto& [text, uses] : outside_uses_) {
    if (uses >= 2) ++count;
  }
  return count;
}

std::size_t SessionGraph::max_depth(const std::vector<std::size_t>& tips) const {
  std::vector<std::size_t> memo(size(), kUnknown);
  std::size_t deepest = 0;
  for (std::size_t tip : tips) deepest = std::max(deepest, depth_of(tip, memo));
  return deepest;
}

std::size_t SessionGraph::depth_of(std::size_t position, std::vector<std::size_t>& memo) const {
  // Marks a vertex whose depth is being worked out: a parent reached again
  // in that state is a back edge of a cycle and counts 0.
  constexpr std::size_t kInProgress = SIZE_MAX - 1;
  if (const std::size_t known = memo[canonical_[position]]; known != kUnknown) return known;

  // The steps of a recursive walk along the parents: a frame per vertex
  // whose depth is being worked out, resumed at its next parent once that
  // parent's depth is known.
  struct Frame {
    std::size_t vertex;
    const std::size_t* next;
    std::size_t deepest;
  };
  std::vector<Frame> stack;
  stack.push_back({position, parents_begin(position), 0});
  memo[canonical_[position]] = kInProgress;
  std::size_t finished = 0;
  while (!stack.empty()) {
    Frame& top = stack.back();
    const std::size_t* end = parents_end(top.vertex);
    std::size_t descend = kOutside;
    for (; top.next != end; ++top.next) {
      const std::size_t parent = *top.next;
      if (parent == kOutside) continue;  // not in the session: counts 0
      const std::size_t known = memo[parent];
      if (known == kUnknown) {
        descend = parent;
        break;
      }
      if (known != kInProgress) top.deepest = std::max(top.deepest, known);
    }
    if (descend != kOutside) {
      memo[descend] = kInProgress;
      stack.push_back({descend, parents_begin(descend), 0});  // `top` is not used past this point
      continue;
    }
    finished = parents_begin(top.vertex) == end ? 0 : top.deepest + 1;
    memo[canonical_[top.vertex]] = finished;
    stack.pop_back();
    if (!stack.empty()) {
      Frame& caller = stack.back();
      caller.deepest = std::max(caller.deepest, finished);
      ++caller.next;
    }
  }
  return finished;
}

}  // namespace corvane::compression

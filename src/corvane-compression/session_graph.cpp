#include "corvane-compression/session_graph.hpp"

#include <algorithm>

#include "corvane-compression/session.hpp"
#include "corvane-core/memory/allocation.hpp"

namespace corvane::compression {

namespace heap = core::memory::heap;
using core::memory::Taken;

namespace {

// A node of the identifier index built while the references are resolved.
using Positions = std::unordered_map<std::string_view, std::size_t>;
constexpr std::size_t kPositionNode = heap::kHashNode<Positions::value_type>;

}  // namespace

std::optional<SessionGraph> SessionGraph::within(const Session& session, core::memory::Allowance& allowance) {
  SessionGraph graph(allowance);
  if (!graph.resolve(session)) return std::nullopt;  // what it took goes back with it
  return graph;
}

SessionGraph::SessionGraph(const Session& session) : taken_(core::memory::unlimited()) {
  (void)resolve(session);  // nothing is refused
}

bool SessionGraph::resolve(const Session& session) {
  const std::size_t n = session.vertices.size();
  std::size_t references = 0;
  for (const auto& v : session.vertices) references += v.parents.size();

  // The lists whose lengths are known are taken whole before they are
  // made, and made at exactly those lengths.
  const std::size_t word = sizeof(std::size_t);
  if (!taken_.take(heap::vector_storage(n, sizeof(const SessionVertex*)) + 2 * heap::vector_storage(n, word) +
                   heap::vector_storage(n + 1, word) + heap::vector_storage(references, word))) {
    return false;
  }
  // The index by identifier and the links between repeated identifiers
  // are needed only here: taken apart, given back when this returns. Every
  // vertex is taken a node for; a repeated identifier gives its node back.
  Taken scratch(taken_.allowance());
  const std::size_t buckets = n == 0 ? 0 : heap::hash_buckets(n);
  if (!scratch.take(heap::vector_storage(n, word) + buckets + n * kPositionNode)) return false;
  Positions position;
  if (n != 0) {
    position.reserve(n);
    if (!scratch.settle(buckets, core::memory::bucket_bytes(position))) return false;
  }

  vertices_.reserve(n);
  // A vertex whose identifier comes again later points at that later vertex;
  // following the links from the end gives every vertex its canonical one.
  std::vector<std::size_t> next_same(n, kOutside);
  for (std::size_t i = 0; i < n; ++i) {
    vertices_.push_back(&session.vertices[i]);
    const auto [slot, inserted] = position.try_emplace(std::string_view(session.vertices[i].id), i);
    if (!inserted) {
      scratch.give_back(kPositionNode);
      next_same[slot->second] = i;
      slot->second = i;
    }
  }
  canonical_.resize(n);
  for (std::size_t i = n; i-- > 0;) canonical_[i] = next_same[i] == kOutside ? i : canonical_[next_same[i]];

  parent_uses_.assign(n, 0);
  offsets_.reserve(n + 1);
  offsets_.push_back(0);
  targets_.reserve(references);
  for (std::size_t i = 0; i < n; ++i) {
    for (const auto& p : vertices_[i]->parents) {
      const auto found = position.find(p);
      if (found != position.end()) {
        ++parent_uses_[found->second];
        targets_.push_back(found->second);
        continue;
      }
      auto outside = outside_uses_.find(p);
      if (outside == outside_uses_.end()) {
        // The views point into the session, which holds their texts.
        if (!core::memory::room_for_node(outside_uses_, 0, taken_)) return false;
        outside = outside_uses_.emplace(std::string_view(p), 0).first;
      }
      ++outside->second;
      targets_.push_back(kOutside);
    }
    offsets_.push_back(targets_.size());
  }
  return true;
}

std::optional<std::vector<std::size_t>> SessionGraph::tips() {
  std::size_t count = 0;
  for (std::size_t i = 0; i < size(); ++i) count += is_parent(i) ? 0 : 1;
  if (!taken_.take(heap::vector_storage(count, sizeof(std::size_t)))) return std::nullopt;
  std::vector<std::size_t> out;
  out.reserve(count);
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

std::optional<std::size_t> SessionGraph::max_depth(const std::vector<std::size_t>& tips) const {
  Taken memo_taken(taken_.allowance());
  if (!memo_taken.take(heap::vector_storage(size(), sizeof(std::size_t)))) return std::nullopt;
  std::vector<std::size_t> memo(size(), kUnknown);
  std::size_t deepest = 0;
  for (std::size_t tip : tips) {
    const auto depth = depth_of(tip, memo);
    if (!depth) return std::nullopt;
    deepest = std::max(deepest, *depth);
  }
  return deepest;
}

std::optional<std::size_t> SessionGraph::depth_of(std::size_t position, std::vector<std::size_t>& memo) const {
  // Marks a vertex whose depth is being worked out: a parent reached again
  // in that state is a back edge of a cycle and counts 0.
  constexpr std::size_t kInProgress = SIZE_MAX - 1;
  if (const std::size_t known = memo[canonical_[position]]; known != kUnknown) return known;

  // The steps of a recursive walk along the parents: a frame per vertex
  // whose depth is being worked out, resumed at its next parent once that
  // parent's depth is known. The stack's storage is taken as it grows and
  // given back when the walk ends.
  struct Frame {
    std::size_t vertex;
    const std::size_t* next;
    std::size_t deepest;
  };
  Taken stack_taken(taken_.allowance());
  std::vector<Frame> stack;
  if (!core::memory::room_for_one(stack, stack_taken)) return std::nullopt;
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
      // `top` is not used past this point: the stack may move.
      if (!core::memory::room_for_one(stack, stack_taken)) return std::nullopt;
      memo[descend] = kInProgress;
      stack.push_back({descend, parents_begin(descend), 0});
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

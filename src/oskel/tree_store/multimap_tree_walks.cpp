/*
 * Runs whole-table operations on a multimap, which is a tree of trees: leaves of the outer tree
 * hold either inline sets or the headers of value subtrees. Outer leaves are decoded here, and
 * each subtree is handed to the general tree code with the set's values as keys and zero-width
 * values. Operations that change pages work from the bottom up, because a subtree's new root and
 * checksum must be in its outer leaf before that leaf can be hashed. The walks for visiting,
 * statistics and relocation keep a set of pages already met, so damaged links that form a loop end
 * in an error. The class at the end forwards to the free functions.
 */
#include "oskel/tree_store/multimap_tree_walks.hpp"

#include <algorithm>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "oskel/invariant.hpp"
#include "oskel/tree_store/branch_accessor.hpp"
#include "oskel/tree_store/btree_mutator.hpp"
#include "oskel/tree_store/leaf_accessor.hpp"
#include "oskel/tree_store/multimap_format.hpp"
#include "oskel/tree_store/page_builders.hpp"
#include "oskel/tree_store/page_format.hpp"
#include "oskel/tree_store/page_mutators.hpp"

namespace oskel::tree_store {

using page_store::PageNumber;
using page_store::TransactionalMemory;

namespace {

using Seen = std::unordered_set<PageNumber>;

//! Value subtrees: keys of the value width, empty values.
constexpr std::optional<std::size_t> SUBTREE_VALUE_WIDTH = 0;

// Insertion fails for a number already in the set, which means a loop or a page with two parents.
// Each walk owns one set, so a page shared between two branches is noticed as well as a loop.
tl::expected<void, StorageError> first_visit(Seen& seen, PageNumber page) {
  if (!seen.insert(page).second) return tl::unexpected(damaged_page(page, "Page reached twice in one multimap table"));
  return {};
}

// Bounds the recursion of the two walks below. Their starting page has depth 0 and each step from
// a branch to a child adds one.
tl::expected<void, StorageError> too_deep(PageNumber page, std::size_t depth) {
  if (depth > MAX_TREE_DEPTH) {
    return tl::unexpected(damaged_page(page, "Tree deeper than " + std::to_string(MAX_TREE_DEPTH) + " levels"));
  }
  return {};
}

//! The collection of pair `i` of an outer leaf, with where its value lies.
struct OuterEntry {
  // An inline image still views the leaf's bytes, so it must not be used after the page is
  // released.
  DynamicCollection collection;
  // Counted from the start of the page, so that a subtree record can be overwritten where it lies.
  std::size_t value_start = 0;
};

tl::expected<OuterEntry, StorageError> outer_entry(const LeafAccessor& leaf, PageNumber page, std::size_t i,
                                                   std::optional<std::size_t> value_width) {
  const auto ranges = leaf.entry_ranges(i);
  if (!ranges) return tl::unexpected(damaged_page(page, "Pair " + std::to_string(i) + " lies outside the page"));
  const Bytes value = leaf.bytes().subspan(ranges->value_start, ranges->value_end - ranges->value_start);
  auto collection = DynamicCollection::parse(value, value_width);
  if (!collection) {
    return tl::unexpected(damaged_page(page, "Pair " + std::to_string(i) + ": " + collection.error().corrupted_text()));
  }
  return OuterEntry{*collection, ranges->value_start};
}

// Replaces a record in place. Old and new records have the same fixed size, so no other pair moves
// and the leaf's end offsets stay valid.
void write_record(std::span<std::uint8_t> page, std::size_t at, const BtreeHeader& header) {
  const auto record = DynamicCollection::subtree_record(header);
  OSKEL_ASSERT(at + record.size() <= page.size());
  std::copy(record.begin(), record.end(), page.begin() + static_cast<std::ptrdiff_t>(at));
}

// Height is left out on purpose: sibling trees add pages and bytes, but their heights do not add
// up. Callers keep the maximum instead.
void add_counts(TreeStats& total, const TreeStats& part) {
  total.leaf_page_count += part.leaf_page_count;
  total.branch_page_count += part.branch_page_count;
  total.stored_pair_bytes += part.stored_pair_bytes;
  total.overhead_bytes += part.overhead_bytes;
  total.spare_bytes += part.spare_bytes;
}

// Moves outer pages to the places named in `map`, together with the subtrees their leaves refer
// to. Children are moved before their parent's links are final, and the parent's copy receives the
// results.
struct Relocation {
  TransactionalMemory& mem;
  FreedPages& freed;
  const RelocationMap& map;
  std::optional<std::size_t> key_width;
  std::optional<std::size_t> value_width;
  Seen seen;

  // Answers the number and checksum that the parent must now store for this page.
  tl::expected<std::pair<PageNumber, u128>, StorageError> page(PageNumber number, u128 checksum, std::size_t depth) {
    const auto target = map.find(number);
    // A page missing from the map keeps its number and checksum, and nothing below it is examined.
    // The map must therefore also list the outer pages above whatever is to move, including the
    // leaf that holds a moved subtree's record.
    if (target == map.end()) return std::pair{number, checksum};
    if (auto deep = too_deep(number, depth); !deep) return tl::unexpected(std::move(deep.error()));
    if (auto fresh = first_visit(seen, number); !fresh) return tl::unexpected(std::move(fresh.error()));
    // Kept outside the block so that both page handles are gone before the old page is freed.
    PageNumber moved_to;
    {
      auto old_page = read_tree_page(mem, number, page_store::PageHint::None);
      if (!old_page) return tl::unexpected(std::move(old_page.error()));
      auto new_page = mem.get_page_mut(target->second);
      if (!new_page) return tl::unexpected(std::move(new_page.error()));
      const Bytes old_bytes = old_page->memory();
      OSKEL_ASSERT_EQ(old_bytes.size(), new_page->memory().size());
      // The whole page is copied first and then patched. All reading below uses the old bytes and
      // all writing goes to the copy, so the loops do not see their own edits and the old page
      // stays unchanged.
      std::copy(old_bytes.begin(), old_bytes.end(), new_page->memory_mut().begin());
      moved_to = new_page->get_page_number();
      if (old_bytes[0] == LEAF) {
        const LeafAccessor leaf(old_bytes, key_width, std::nullopt);
        for (std::size_t i = 0; i < leaf.num_pairs(); ++i) {
          auto entry = outer_entry(leaf, number, i, value_width);
          if (!entry) return tl::unexpected(std::move(entry.error()));
          if (entry->collection.type != DynamicCollectionType::SubtreeV2) continue;
          const BtreeHeader& stored = entry->collection.subtree;
          UntypedBtreeMut subtree(stored, mem, &freed, value_width, SUBTREE_VALUE_WIDTH);
          auto moved = subtree.relocate(map);
          if (!moved) return tl::unexpected(std::move(moved.error()));
          // The offset was found in the old page but holds for the copy, whose layout is
          // identical. The record is written only when the subtree's header really differs.
          if (*moved && *subtree.get_root() != stored) {
            write_record(new_page->memory_mut(), entry->value_start, *subtree.get_root());
          }
        }
      } else if (old_bytes[0] == BRANCH) {
        const BranchAccessor branch(old_bytes, key_width);
        // A branch with n keys has n + 1 children, hence `<=`.
        for (std::size_t i = 0; i <= branch.num_keys(); ++i) {
          const auto child = branch.child_page(i);
          const auto child_checksum = branch.child_checksum(i);
          if (!child || !child_checksum) {
            return tl::unexpected(damaged_page(number, "Child " + std::to_string(i) + " out of range"));
          }
          auto moved = page(*child, *child_checksum, depth + 1);
          if (!moved) return tl::unexpected(std::move(moved.error()));
          // An unmapped child comes back with the values it had, so writing them again changes
          // nothing.
          BranchMutator(*new_page).write_child_page(i, moved->first, moved->second);
        }
      } else {
        return tl::unexpected(damaged_page(number, "Unknown page type " + std::to_string(old_bytes[0])));
      }
    }
    {
      // Locked only now, with all children finished, because each recursive call that moves a page
      // takes the same mutex.
      std::lock_guard lock(freed.mutex);
      auto ignore = page_store::PageTrackerPolicy::ignore();
      // If the page cannot be released at once, its number is queued in `freed.pages` for the
      // caller to deal with.
      if (!mem.free_if_uncommitted(number, ignore)) freed.pages.push_back(number);
    }
    // The copy may hold new child links or records, so the old checksum no longer describes it;
    // the placeholder stands until checksums are finalized.
    return std::pair{moved_to, DEFERRED_CHECKSUM};
  }
};

// Adds up page counts and bytes over the outer tree and its subtrees. `seen` holds the outer pages
// and the subtree roots; pages deeper inside a subtree are left to `btree_stats`.
struct StatsWalk {
  TransactionalMemory& mem;
  std::optional<std::size_t> key_width;
  std::optional<std::size_t> value_width;
  Seen seen;

  tl::expected<TreeStats, StorageError> page(PageNumber number, std::size_t depth) {
    if (auto deep = too_deep(number, depth); !deep) return tl::unexpected(std::move(deep.error()));
    if (auto fresh = first_visit(seen, number); !fresh) return tl::unexpected(std::move(fresh.error()));
    auto read = read_tree_page(mem, number, page_store::PageHint::None);
    if (!read) return tl::unexpected(std::move(read.error()));
    const Bytes bytes = read->memory();
    TreeStats stats;
    std::uint32_t tallest = 0;
    if (bytes[0] == LEAF) {
      const LeafAccessor leaf(bytes, key_width, std::nullopt);
      const auto used = leaf.total_length();
      // Besides detecting damage, this keeps the unsigned subtraction for the spare bytes from
      // wrapping around.
      if (leaf.num_pairs() == 0 || !used || *used > bytes.size()) {
        return tl::unexpected(damaged_page(number, "Leaf too short for the pairs it counts"));
      }
      std::vector<BtreeHeader> subtrees;
      for (std::size_t i = 0; i < leaf.num_pairs(); ++i) {
        auto entry = outer_entry(leaf, number, i, value_width);
        if (!entry) return tl::unexpected(std::move(entry.error()));
        const DynamicCollection& c = entry->collection;
        if (c.type == DynamicCollectionType::SubtreeV2) {
          subtrees.push_back(c.subtree);
        } else {
          // Only the set's values count as stored bytes. Outer keys, form bytes, image headers and
          // subtree records all end up in the overhead.
          stats.stored_pair_bytes += c.image_reader(value_width).length_of_keys(0, c.count).value_or(0);
        }
      }
      (subtrees.empty() ? stats.leaf_page_count : stats.branch_page_count) = 1;
      // Must be computed before subtree figures are added, while the stored bytes are still this
      // page's own. A 4096-byte page using 200 bytes, 60 of them inline values, has 140 bytes of
      // overhead and 3896 spare.
      stats.overhead_bytes = *used - stats.stored_pair_bytes;
      stats.spare_bytes = bytes.size() - *used;
      for (const BtreeHeader& subtree : subtrees) {
        // Catches two records that name the same root, or a root that is an outer page already
        // visited.
        if (auto fresh = first_visit(seen, subtree.root); !fresh) return tl::unexpected(std::move(fresh.error()));
        auto part = btree_stats(subtree.root, mem, value_width, SUBTREE_VALUE_WIDTH);
        if (!part) return tl::unexpected(std::move(part.error()));
        add_counts(stats, *part);
        tallest = std::max(tallest, part->height);
      }
    } else if (bytes[0] == BRANCH) {
      const BranchAccessor branch(bytes, key_width);
      // A branch without keys is treated as damaged, through the same path as one whose length
      // cannot be read.
      const auto used = branch.num_keys() == 0 ? std::nullopt : branch.total_length();
      if (!used || *used > bytes.size()) {
        return tl::unexpected(damaged_page(number, "Branch too short for the keys it counts"));
      }
      stats.branch_page_count = 1;
      stats.overhead_bytes = *used;
      stats.spare_bytes = bytes.size() - *used;
      for (std::size_t i = 0; i <= branch.num_keys(); ++i) {
        const auto child = branch.child_page(i);
        if (!child) return tl::unexpected(damaged_page(number, "Child " + std::to_string(i) + " out of range"));
        auto part = page(*child, depth + 1);
        if (!part) return tl::unexpected(std::move(part.error()));
        add_counts(stats, *part);
        tallest = std::max(tallest, part->height);
      }
    } else {
      return tl::unexpected(damaged_page(number, "Unknown page type " + std::to_string(bytes[0])));
    }
    // A leaf with inline sets alone has height 1. If its tallest subtree has height 2, the leaf
    // has height 3 and a branch directly above it at least 4.
    stats.height = tallest + 1;
    return stats;
  }
};

}  // namespace

// Calls the visitor on an outer page first and then on the pages of the subtrees it refers to. The
// first error, from the visitor or from a read, ends the walk; an empty table calls nothing.
tl::expected<void, StorageError> visit_multimap_pages(const std::optional<BtreeHeader>& root, TransactionalMemory& mem,
                                                      std::optional<std::size_t> key_width,
                                                      std::optional<std::size_t> value_width,
                                                      const PageVisitor& visitor) {
  if (!root) return {};
  Seen seen;
  // Outer and subtree pages pass through this one check, so the visitor is not called twice for a
  // page even if two subtrees share it.
  const auto once = [&](const PagePath& path) -> tl::expected<void, StorageError> {
    if (auto fresh = first_visit(seen, path.current_page()); !fresh) return fresh;
    return visitor(path);
  };
  const PageVisitor outer = [&](const PagePath& path) -> tl::expected<void, StorageError> {
    if (auto visited = once(path); !visited) return visited;
    // The headers are copied out in the block below so that the outer page is released before its
    // subtrees are walked.
    std::vector<BtreeHeader> subtrees;
    {
      auto page = read_tree_page(mem, path.current_page(), page_store::PageHint::None);
      if (!page) return tl::unexpected(std::move(page.error()));
      auto roots = parse_subtree_roots(page->memory(), path.current_page(), key_width, value_width);
      if (!roots) return tl::unexpected(std::move(roots.error()));
      subtrees = std::move(*roots);
    }
    for (const BtreeHeader& subtree : subtrees) {
      auto walked =
          UntypedBtree(subtree, mem, value_width, SUBTREE_VALUE_WIDTH).visit_all_pages([&](const PagePath& inner) {
            // The inner path starts at the subtree's root; joining it to the outer path gives the
            // visitor the route through both trees.
            return once(path.concatenated(inner));
          });
      if (!walked) return walked;
    }
    return {};
  };
  return UntypedBtree(root, mem, key_width, std::nullopt).visit_all_pages(outer);
}

// Answers false for a checksum mismatch and an error when a page cannot be read. An empty table
// verifies as true.
tl::expected<bool, StorageError> verify_tree_and_subtree_checksums(const std::optional<BtreeHeader>& root,
                                                                   std::optional<std::size_t> key_width,
                                                                   std::optional<std::size_t> value_width,
                                                                   TransactionalMemory& mem) {
  if (!root) return true;
  auto outer = RawBtree(root, key_width, std::nullopt, mem).verify_checksum();
  // Passes on both a failed read and a mismatch. Going further would mean following links from
  // pages whose contents are not confirmed.
  if (!outer || !*outer) return outer;
  // The outer tree is intact, so its walk meets no damaged page.
  std::vector<PageNumber> pages;
  auto walked = UntypedBtree(root, mem, key_width, std::nullopt).visit_all_pages([&](const PagePath& path) {
    pages.push_back(path.current_page());
    return tl::expected<void, StorageError>();
  });
  if (!walked) return tl::unexpected(std::move(walked.error()));
  for (const PageNumber number : pages) {
    auto page = read_tree_page(mem, number, page_store::PageHint::None);
    if (!page) return tl::unexpected(std::move(page.error()));
    auto subtrees = parse_subtree_roots(page->memory(), number, key_width, value_width);
    // A page that matches its checksum but holds a malformed collection makes the table invalid,
    // so the answer is false and not an error.
    if (!subtrees) return false;
    for (const BtreeHeader& subtree : *subtrees) {
      auto ok = RawBtree(subtree, value_width, SUBTREE_VALUE_WIDTH, mem).verify_checksum();
      if (!ok || !*ok) return ok;
    }
  }
  return true;
}

// Gives uncommitted pages their final checksums in two passes, subtrees and then the outer tree,
// and answers the new outer header.
tl::expected<std::optional<BtreeHeader>, StorageError> finalize_tree_and_subtree_checksums(
    const std::optional<BtreeHeader>& root, std::optional<std::size_t> key_width,
    std::optional<std::size_t> value_width, TransactionalMemory& mem) {
  if (!root) return root;
  // Subtree records first: an outer leaf is hashed only after the records
  // in it carry their subtrees' final checksums.
  const UntypedBtreeMut outer(root, mem, nullptr, key_width, std::nullopt);
  auto visited = outer.dirty_leaf_visitor([&](page_store::PageMut page) -> tl::expected<void, StorageError> {
    const PageNumber number = page.get_page_number();
    // Changes are collected while the leaf is being read and written after the reader's block
    // ends, so no record is replaced under the loop that is parsing it.
    std::vector<std::pair<std::size_t, BtreeHeader>> updates;
    {
      const LeafAccessor leaf(page.memory(), key_width, std::nullopt);
      for (std::size_t i = 0; i < leaf.num_pairs(); ++i) {
        auto entry = outer_entry(leaf, number, i, value_width);
        if (!entry) return tl::unexpected(std::move(entry.error()));
        if (entry->collection.type != DynamicCollectionType::SubtreeV2) continue;
        const BtreeHeader& stored = entry->collection.subtree;
        // A subtree with a committed root has no pending changes, so its stored record already
        // carries the right checksum.
        if (!mem.uncommitted(stored.root)) continue;
        // This leaf is already held for writing by the visitor, so it must be refused before the
        // call below treats it as the root of a value tree.
        if (stored.root == number) {
          return tl::unexpected(damaged_page(number, "Pair " + std::to_string(i) + " names its own leaf as a subtree"));
        }
        auto final_root =
            UntypedBtreeMut(stored, mem, nullptr, value_width, SUBTREE_VALUE_WIDTH).finalize_dirty_checksums();
        if (!final_root) return tl::unexpected(std::move(final_root.error()));
        // The subtree was opened from an existing header, and finalizing changes checksums without
        // removing the root.
        OSKEL_ASSERT(final_root->has_value());
        updates.emplace_back(entry->value_start, **final_root);
      }
    }
    // With no subtree finalized, the leaf's bytes stay as they are; its own checksum is still
    // handled by the second pass.
    if (updates.empty()) return {};
    const auto bytes = page.memory_mut();
    for (const auto& [at, header] : updates) write_record(bytes, at, header);
    return {};
  });
  if (!visited) return tl::unexpected(std::move(visited.error()));
  // Second pass: the leaves now hold final subtree records, so hashing the outer tree covers them.
  return UntypedBtreeMut(root, mem, nullptr, key_width, std::nullopt).finalize_dirty_checksums();
}

tl::expected<std::pair<PageNumber, u128>, StorageError> relocate_subtrees(PageNumber page, u128 checksum,
                                                                         std::optional<std::size_t> key_width,
                                                                         std::optional<std::size_t> value_width,
                                                                         TransactionalMemory& mem, FreedPages& freed,
                                                                         const RelocationMap& map) {
  // Each call starts with an empty set of visited pages, so repeats are detected within one
  // relocation and not across calls.
  Relocation relocation{mem, freed, map, key_width, value_width, {}};
  return relocation.page(page, checksum, 0);
}

tl::expected<TreeStats, StorageError> multimap_stats_helper(PageNumber page, TransactionalMemory& mem,
                                                            std::optional<std::size_t> key_width,
                                                            std::optional<std::size_t> value_width) {
  StatsWalk walk{mem, key_width, value_width, {}};
  return walk.page(page, 0);
}

tl::expected<TreeStats, StorageError> multimap_btree_stats(const std::optional<BtreeHeader>& root,
                                                           TransactionalMemory& mem,
                                                           std::optional<std::size_t> key_width,
                                                           std::optional<std::size_t> value_width) {
  // An empty table has no page to read and answers default statistics.
  if (!root) return TreeStats{};
  return multimap_stats_helper(root->root, mem, key_width, value_width);
}

// ---- UntypedMultiBtreeWalks -------------------------------------------------------

tl::expected<void, StorageError> UntypedMultiBtreeWalks::visit_all_pages(const std::optional<BtreeHeader>& root,
                                                                         TransactionalMemory& mem,
                                                                         std::optional<std::size_t> key_width,
                                                                         std::optional<std::size_t> value_width,
                                                                         const PageVisitor& visitor) const {
  return visit_multimap_pages(root, mem, key_width, value_width, visitor);
}

tl::expected<BtreeHeader, StorageError> UntypedMultiBtreeWalks::relocate_subtrees(
    const BtreeHeader& root, std::optional<std::size_t> key_width, std::optional<std::size_t> value_width,
    TransactionalMemory& mem, FreedPages& freed, const RelocationMap& map) const {
  // The qualifier is needed because the member of the same name hides the free function.
  auto moved = tree_store::relocate_subtrees(root.root, root.checksum, key_width, value_width, mem, freed, map);
  if (!moved) return tl::unexpected(std::move(moved.error()));
  // Relocation moves pages without adding or removing entries, so the length carries over.
  return BtreeHeader{moved->first, moved->second, root.length};
}

tl::expected<std::optional<BtreeHeader>, StorageError> UntypedMultiBtreeWalks::finalize_tree_and_subtree_checksums(
    const std::optional<BtreeHeader>& root, std::optional<std::size_t> key_width,
    std::optional<std::size_t> value_width, TransactionalMemory& mem) const {
  // Without the qualifier this would call itself forever, since the member takes the same
  // arguments as the free function. The same holds for the verifying member below.
  return tree_store::finalize_tree_and_subtree_checksums(root, key_width, value_width, mem);
}

tl::expected<bool, StorageError> UntypedMultiBtreeWalks::verify_tree_and_subtree_checksums(
    const std::optional<BtreeHeader>& root, std::optional<std::size_t> key_width,
    std::optional<std::size_t> value_width, TransactionalMemory& mem) const {
  return tree_store::verify_tree_and_subtree_checksums(root, key_width, value_width, mem);
}

tl::expected<TreeStats, StorageError> UntypedMultiBtreeWalks::stats(PageNumber root, TransactionalMemory& mem,
                                                                    std::optional<std::size_t> key_width,
                                                                    std::optional<std::size_t> value_width) const {
  return multimap_stats_helper(root, mem, key_width, value_width);
}

// The first call creates the instance, which the language makes safe across threads, and later
// calls share it.
std::shared_ptr<const MultimapTreeWalks> multimap_tree_walks() {
  static const auto walks = std::make_shared<const UntypedMultiBtreeWalks>();
  return walks;
}

}  // namespace oskel::tree_store

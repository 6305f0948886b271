#pragma once

// A write transaction's worth of machinery for driving one tree: an
// in-memory page store, the freed-pages list and the allocated-pages tracker,
// commits that release the replaced pages, and a checker of every structural
// property a tree must keep.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "oskel/tree_store/branch_accessor.hpp"
#include "oskel/tree_store/btree.hpp"
#include "oskel/tree_store/btree_header.hpp"
#include "oskel/tree_store/leaf_accessor.hpp"
#include "oskel/tree_store/page_format.hpp"
#include "oskel/tree_store/page_store/in_memory_backend.hpp"
#include "oskel/tree_store/page_store/page_manager.hpp"

namespace oskel::testing {

using namespace oskel::tree_store;
using page_store::PageNumber;
using page_store::PageTrackerPolicy;
using page_store::TransactionalMemory;

using ByteString = std::vector<std::uint8_t>;

inline Bytes as_bytes(const ByteString& b) { return Bytes(b.data(), b.size()); }
inline Bytes as_bytes(const std::string& s) { return Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }
inline ByteString to_vec(Bytes b) { return {b.begin(), b.end()}; }
inline std::string to_str(Bytes b) { return {b.begin(), b.end()}; }

//! Big-endian, so the bytewise order is the numeric one.
inline ByteString be64(std::uint64_t v) {
  ByteString out(8);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
  return out;
}

inline std::shared_ptr<TransactionalMemory> memory_store(std::size_t page_size) {
  auto mem = TransactionalMemory::create(std::make_unique<page_store::InMemoryBackend>(), true, page_size,
                                         std::nullopt, 1 << 26, 1 << 26, true);
  EXPECT_TRUE(mem.has_value());
  EXPECT_TRUE((*mem)->begin_writable().has_value());
  (*mem)->clear_read_cache();
  return std::shared_ptr<TransactionalMemory>(std::move(*mem));
}

struct TreeFixture {
  explicit TreeFixture(std::size_t page_size, TreeLayout layout = {})
      : mem(memory_store(page_size)),
        freed(std::make_shared<FreedPages>()),
        allocated(std::make_shared<AllocatedPages>(PageTrackerPolicy::new_tracking())),
        tree(std::nullopt, nullptr, mem, freed, allocated, layout) {
    // The store's own pages settle at the first commit.
    commit();
    baseline_pages = *mem->count_allocated_pages();
  }

  //! Commits the tree's root, then releases the pages it replaced: no
  //! snapshot but the new one is left to read them.
  void commit() {
    {
      // The tracker holds exactly the transaction's pages that are still in
      // the tree: every page it replaced was released at once.
      std::set<PageNumber> fresh;
      for (const PageNumber p : reachable_pages()) {
        if (mem->uncommitted(p)) fresh.insert(p);
      }
      std::lock_guard lock(allocated->mutex);
      const auto tracked = allocated->policy.close();
      ASSERT_EQ(std::set<PageNumber>(tracked.begin(), tracked.end()), fresh);
      allocated->policy = PageTrackerPolicy::new_tracking();
    }
    ASSERT_TRUE(mem->commit(tree.get_root(), std::nullopt, std::nullopt, ++transaction, true, false).has_value());
    auto ignore = PageTrackerPolicy::ignore();
    std::lock_guard lock(freed->mutex);
    const auto live = reachable_pages();
    std::set<PageNumber> once;
    for (const PageNumber p : freed->pages) {
      ASSERT_FALSE(live.contains(p)) << "page still in the tree was listed as freed: " << p.debug();
      ASSERT_TRUE(once.insert(p).second) << "page listed twice: " << p.debug();
    }
    for (const PageNumber p : freed->pages) mem->free(p, ignore);
    freed->pages.clear();
  }

  std::set<PageNumber> reachable_pages() const {
    std::set<PageNumber> out;
    if (!tree.get_root()) return out;
    std::vector<PageNumber> stack{tree.get_root()->root};
    while (!stack.empty()) {
      const PageNumber p = stack.back();
      stack.pop_back();
      out.insert(p);
      auto page = mem->get_page(p);
      if (page->memory()[0] != BRANCH) continue;
      const BranchAccessor branch(page->memory(), tree.layout().key_width);
      for (std::size_t i = 0; i <= branch.num_keys(); ++i) stack.push_back(*branch.child_page(i));
    }
    return out;
  }

  std::shared_ptr<TransactionalMemory> mem;
  FreedPagesRef freed;
  AllocatedPagesRef allocated;
  BtreeMut tree;
  std::uint64_t baseline_pages = 0;
  std::uint64_t transaction = 0;
};

struct TreeShape {
  std::size_t depth = 0;  //!< levels, a lone leaf being 1
  std::size_t pages = 0;
  std::size_t base_pages = 0;  //!< pages counted in units of the page size
  std::size_t leaves = 0;
  std::map<ByteString, ByteString> pairs;
};

//! Walks the whole tree and fails the test at the first broken property:
//! type bytes, counts within 1..65535, used lengths within their pages, keys
//! strictly ascending, separators bounding their children, all leaves at one
//! depth, no page reached twice, and the header's length equal to the pairs.
inline TreeShape check_tree(TransactionalMemory& mem, const std::optional<BtreeHeader>& root,
                            const TreeLayout& layout) {
  TreeShape shape;
  if (!root) return shape;
  struct Item {
    PageNumber page;
    std::size_t depth;
    std::optional<ByteString> lower;  // keys > lower
    std::optional<ByteString> upper;  // keys <= upper
  };
  std::vector<Item> stack{{root->root, 1, std::nullopt, std::nullopt}};
  std::set<PageNumber> seen;
  std::optional<std::size_t> leaf_depth;
  while (!stack.empty()) {
    const Item item = stack.back();
    stack.pop_back();
    EXPECT_TRUE(seen.insert(item.page).second) << "page reached twice: " << item.page.debug();
    auto page = mem.get_page(item.page);
    EXPECT_TRUE(page.has_value());
    if (!page) return shape;
    ++shape.pages;
    shape.base_pages += std::size_t{1} << item.page.page_order;
    const Bytes bytes = page->memory();
    const auto in_bounds = [&](Bytes key) {
      if (item.lower && layout.compare(key, as_bytes(*item.lower)) <= 0) return false;
      if (item.upper && layout.compare(key, as_bytes(*item.upper)) > 0) return false;
      return true;
    };
    if (bytes[0] == LEAF) {
      ++shape.leaves;
      if (!leaf_depth) leaf_depth = item.depth;
      EXPECT_EQ(*leaf_depth, item.depth) << "leaves at different depths";
      const LeafAccessor leaf(bytes, layout.key_width, layout.value_width);
      const std::size_t n = leaf.num_pairs();
      EXPECT_GE(n, 1u);
      EXPECT_LE(n, MAX_PAGE_ENTRIES);
      const auto used = leaf.total_length();
      EXPECT_TRUE(used.has_value() && *used <= bytes.size()) << item.page.debug();
      std::optional<ByteString> previous;
      for (std::size_t i = 0; i < n; ++i) {
        const auto e = leaf.entry(i);
        EXPECT_TRUE(e.has_value()) << "pair " << i << " of " << item.page.debug();
        if (!e) return shape;
        if (previous) {
          EXPECT_TRUE(layout.compare(as_bytes(*previous), e->first) < 0) << "leaf keys out of order";
        }
        EXPECT_TRUE(in_bounds(e->first)) << "key outside its separators in " << item.page.debug();
        previous = to_vec(e->first);
        shape.pairs.emplace(to_vec(e->first), to_vec(e->second));
      }
    } else {
      EXPECT_EQ(bytes[0], BRANCH);
      if (bytes[0] != BRANCH) return shape;
      const BranchAccessor branch(bytes, layout.key_width);
      const std::size_t k = branch.num_keys();
      EXPECT_GE(k, 1u);
      const auto used = branch.total_length();
      EXPECT_TRUE(used.has_value() && *used <= bytes.size()) << item.page.debug();
      std::vector<ByteString> keys;
      for (std::size_t i = 0; i < k; ++i) {
        const auto key = branch.key(i);
        EXPECT_TRUE(key.has_value());
        if (!key) return shape;
        if (!keys.empty()) {
          EXPECT_TRUE(layout.compare(as_bytes(keys.back()), *key) < 0) << "separators out of order";
        }
        EXPECT_TRUE(in_bounds(*key)) << "separator outside its parent's bounds";
        keys.push_back(to_vec(*key));
      }
      for (std::size_t i = k + 1; i-- > 0;) {
        const auto child = branch.child_page(i);
        EXPECT_TRUE(child.has_value());
        stack.push_back({*child, item.depth + 1, i == 0 ? item.lower : std::optional(keys[i - 1]),
                         i == k ? item.upper : std::optional(keys[i])});
      }
    }
  }
  shape.depth = leaf_depth.value_or(0);
  EXPECT_EQ(root->length, shape.pairs.size()) << "header length";
  return shape;
}

}  // namespace oskel::testing

/*
 * Checks the overwriting of values in place at three scales: one leaf compared field by field, a
 * tall tree whose checksum placeholders are counted, and a page store that saves its own state
 * into entries of a table. The first two tests record the root and page count, overwrite through
 * insert_inplace and compare, because neither may change. Order matters: the tall tree is
 * finalized before the overwrites, so that placeholders found later come from them, and the last
 * test takes its hash after the save and before the commit.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oskel/db/allocator_state_tree.hpp"
#include "oskel/system_types.hpp"
#include "tree_fixture.hpp"

namespace oskel::testing {
namespace {

// Holds copies rather than views, so an image taken before an overwrite can still be compared
// after the page has changed.
struct LeafImage {
  std::size_t pairs = 0;
  std::size_t used = 0;
  std::vector<ByteString> keys;
  std::vector<ByteString> values;
  // Both lists of ends hold offsets from the start of the page, not lengths, so a change in one
  // value's size shows in its own end and in those after it.
  std::vector<std::size_t> value_ends;
  std::vector<std::size_t> key_ends;
};

LeafImage read_leaf(TransactionalMemory& mem, PageNumber page, const TreeLayout& layout) {
  auto p = mem.get_page(page);
  EXPECT_TRUE(p.has_value());
  const LeafAccessor leaf(p->memory(), layout.key_width, layout.value_width);
  LeafImage out;
  out.pairs = leaf.num_pairs();
  out.used = *leaf.total_length();
  for (std::size_t i = 0; i < out.pairs; ++i) {
    out.keys.push_back(to_vec(*leaf.key(i)));
    const auto r = *leaf.value_range(i);
    // The range is a pair of offsets into the page memory. The bytes are copied because the page
    // handle ends with this function.
    out.values.emplace_back(p->memory().begin() + static_cast<std::ptrdiff_t>(r.first),
                            p->memory().begin() + static_cast<std::ptrdiff_t>(r.second));
    out.value_ends.push_back(*leaf.value_end(i));
    out.key_ends.push_back(*leaf.key_end(i));
  }
  return out;
}

// Overwriting must rewrite only the value: a shorter value moves the later
// values down and their end offsets with them, and leaves keys, count and
// page where they were.
TEST(BtreeOverwrite, RewritesOneValueInItsLeaf) {
  struct Case {
    std::string name;
    std::string value;
  };
  const std::vector<Case> cases = {{"same length", "BBBBBBBB"}, {"shorter by 5", "bbb"}, {"empty", ""}};
  for (const auto& c : cases) {
    TreeFixture fx(4096);
    const std::vector<std::string> keys = {"k1", "k2", "k3"};
    // The values are eight times "1", "2" and "3". The three pairs take 4 + 3 * 8 + 6 + 24 = 58
    // bytes, so the root is still a single leaf that read_leaf can decode.
    for (const auto& k : keys) ASSERT_TRUE(fx.tree.insert(as_bytes(k), as_bytes(std::string(8, k[1]))).has_value());
    const PageNumber root = fx.tree.get_root()->root;
    const auto before = read_leaf(*fx.mem, root, fx.tree.layout());
    const auto pages_before = *fx.mem->count_allocated_pages();

    ASSERT_TRUE(fx.tree.insert_inplace(as_bytes(keys[1]), as_bytes(c.value)).has_value()) << c.name;

    const auto after = read_leaf(*fx.mem, root, fx.tree.layout());
    // d is 0, 5 or 8 and cannot wrap, as no case is longer than 8 bytes. Values start at byte 34,
    // so "bbb" turns the ends 42, 50, 58 into 42, 45, 53 and the used length 58 into 53.
    const auto d = 8 - c.value.size();
    EXPECT_EQ(fx.tree.get_root()->root, root) << c.name;
    EXPECT_EQ(fx.tree.get_root()->checksum, DEFERRED_CHECKSUM);
    EXPECT_EQ(fx.tree.get_root()->length, 3u);
    EXPECT_EQ(after.pairs, 3u);
    EXPECT_EQ(after.keys, before.keys) << c.name;
    EXPECT_EQ(after.key_ends, before.key_ends) << c.name;
    EXPECT_EQ(after.used, before.used - d) << c.name;
    EXPECT_EQ(after.values[0], before.values[0]);
    EXPECT_EQ(to_str(after.values[1]), c.value);
    EXPECT_EQ(after.values[2], before.values[2]);
    EXPECT_EQ(after.value_ends[0], before.value_ends[0]);
    EXPECT_EQ(after.value_ends[1], before.value_ends[1] - d);
    EXPECT_EQ(after.value_ends[2], before.value_ends[2] - d);
    EXPECT_EQ(*fx.mem->count_allocated_pages(), pages_before) << "no page allocated or freed";
    check_tree(*fx.mem, fx.tree.get_root(), fx.tree.layout());
  }
}

// In a tree of height 3 the overwrite must mark every entry on its path as
// changed (so the commit computes their checksums again) and nothing else.
TEST(BtreeOverwrite, MarksThePathInATallTree) {
  TreeFixture fx(512);
  std::map<ByteString, ByteString> model;
  for (std::uint64_t i = 0; i < 3000; ++i) {
    // 3001 is prime and does not divide 7919, so the keys are distinct and arrive scattered: 0,
    // 1917, 833 and so on. They cover 0 to 3000 except 1084, which i = 3000 would have given.
    const ByteString key = be64(i * 7919 % 3001);
    const ByteString value(24, static_cast<std::uint8_t>(i));
    ASSERT_TRUE(fx.tree.insert(as_bytes(key), as_bytes(value)).has_value());
    model[key] = value;
  }
  ASSERT_GE(check_tree(*fx.mem, fx.tree.get_root(), fx.tree.layout()).depth, 3u);
  ASSERT_TRUE(fx.tree.finalize_dirty_checksums().has_value());
  // Starting from a real checksum is what gives the later checks their meaning: a placeholder
  // found after this point was set by an overwrite, not left over from the inserts.
  ASSERT_NE(fx.tree.get_root()->checksum, DEFERRED_CHECKSUM);

  const ByteString key = model.rbegin()->first;  // the last child at every level
  const ByteString middle = std::next(model.begin(), 1500)->first;
  const auto root_before = *fx.tree.get_root();
  const auto pages_before = *fx.mem->count_allocated_pages();
  for (const ByteString& k : {key, middle}) {
    // 10 bytes replace 24, so the new value fits in its leaf and no page has to be split or
    // rebuilt.
    const ByteString shorter(10, 0xEE);
    ASSERT_TRUE(fx.tree.insert_inplace(as_bytes(k), as_bytes(shorter)).has_value());
    model[k] = shorter;
  }

  EXPECT_EQ(fx.tree.get_root()->root, root_before.root);
  EXPECT_EQ(fx.tree.get_root()->length, root_before.length);
  EXPECT_EQ(fx.tree.get_root()->checksum, DEFERRED_CHECKSUM);
  EXPECT_EQ(*fx.mem->count_allocated_pages(), pages_before);
  {
    // The freed list is guarded by its own mutex, and this scope releases the lock before the tree
    // is used again. An empty list shows that no page was replaced by a copy.
    std::lock_guard lock(fx.freed->mutex);
    EXPECT_TRUE(fx.freed->pages.empty());
  }

  // The branch entries on the two paths carry 999; every other entry keeps
  // its real checksum.
  std::set<std::pair<PageNumber, std::size_t>> on_path;
  for (const ByteString& k : {key, middle}) {
    PageNumber at = fx.tree.get_root()->root;
    while (true) {
      auto page = fx.mem->get_page(at);
      // The first byte of a page gives its type. A leaf has no child entries, so the descent ends
      // there.
      if (page->memory()[0] != BRANCH) break;
      const BranchAccessor branch(page->memory(), fx.tree.layout().key_width);
      const auto child = *branch.child_for_key(as_bytes(k), fx.tree.layout().compare);
      on_path.emplace(at, child.index);
      at = child.page;
    }
  }
  // A height of 3 gives two branch levels on each path. Four entries then mean that the two paths
  // share none and part at the root.
  EXPECT_GE(on_path.size(), 4u);
  std::size_t marked = 0, kept = 0;
  std::vector<PageNumber> stack{fx.tree.get_root()->root};
  while (!stack.empty()) {
    const PageNumber at = stack.back();
    stack.pop_back();
    auto page = fx.mem->get_page(at);
    if (page->memory()[0] != BRANCH) continue;
    const BranchAccessor branch(page->memory(), fx.tree.layout().key_width);
    // A branch with n keys has n + 1 children, hence the inclusive bound.
    for (std::size_t i = 0; i <= branch.num_keys(); ++i) {
      const bool deferred = *branch.child_checksum(i) == DEFERRED_CHECKSUM;
      // Compares in both directions: an entry on a path without the placeholder fails, and so does
      // an entry off the paths that has it.
      EXPECT_EQ(deferred, on_path.contains({at, i})) << at.debug() << " child " << i;
      ++(deferred ? marked : kept);
      stack.push_back(*branch.child_page(i));
    }
  }
  EXPECT_EQ(marked, on_path.size());
  // Without an unmarked entry the test could not tell marking the path from marking the whole
  // tree.
  EXPECT_GT(kept, 0u);

  const auto shape = check_tree(*fx.mem, fx.tree.get_root(), fx.tree.layout());
  EXPECT_EQ(shape.pairs, model);
  // The commit resolves the placeholders and the tree reads back whole.
  ASSERT_TRUE(fx.tree.finalize_dirty_checksums().has_value());
  EXPECT_TRUE(*fx.tree.verify_checksum());
}

// The page store saves its allocator state into entries the same
// transaction reserved; the save must fit every entry without allocating.
TEST(BtreeOverwrite, AllocatorStateSaveFillsTheReservedEntries) {
  TreeFixture fx(4096, db::allocator_state_layout());
  db::AllocatorStateTree table(fx.tree);
  std::uint32_t regions = 0;
  // A save can answer false without an error; the reservation is then made again and its new
  // region count used for the next save. The limit of ten keeps a save that never fits from
  // looping forever.
  for (int attempt = 0;; ++attempt) {
    ASSERT_LT(attempt, 10);
    auto reserved = fx.mem->reserve_allocator_state(table, 77);
    ASSERT_TRUE(reserved.has_value());
    regions = *reserved;
    auto saved = fx.mem->try_save_allocator_state(table, regions);
    ASSERT_TRUE(saved.has_value());
    if (*saved) break;
  }
  const u128 saved_hash = fx.mem->allocator_hash();
  auto id = table.get(AllocatorStateKey::transaction_id());
  // The id is stored in eight bytes with the low byte first, so 77 fills only the first one.
  EXPECT_EQ(**id, ByteString({77, 0, 0, 0, 0, 0, 0, 0}));

  // The entries come back in key order: regions, tracker, transaction id.
  std::vector<AllocatorStateKey> seen;
  ASSERT_TRUE(table
                  .range(AllocatorStateKey::for_region(0), AllocatorStateKey::transaction_id(),
                         [&](const AllocatorStateKey& k, std::span<const std::uint8_t>) {
                           seen.push_back(k);
                           return tl::expected<void, StorageError>{};
                         })
                  .has_value());
  // The two extra entries are the tracker and the transaction id. With one region, index 0 is the
  // region, 1 the tracker and 2 the id.
  ASSERT_EQ(seen.size(), regions + 2);
  EXPECT_EQ(seen[regions], AllocatorStateKey::region_tracker());
  EXPECT_EQ(seen.back(), AllocatorStateKey::transaction_id());

  // Committed as transaction 77, the saved state loads back as it was.
  ASSERT_TRUE(fx.tree.finalize_dirty_checksums().has_value());
  // The id 77 is the one given to the reservation above. Checksums are finalized first, because
  // the overwrites leave placeholders in the tree.
  ASSERT_TRUE(fx.mem->commit(fx.tree.get_root(), std::nullopt, std::nullopt, 77, false, true).has_value());
  ASSERT_TRUE(*fx.mem->is_valid_allocator_state(table));
  ASSERT_TRUE(fx.mem->load_allocator_state(table).has_value());
  EXPECT_EQ(fx.mem->allocator_hash(), saved_hash);
}

}  // namespace
}  // namespace oskel::testing

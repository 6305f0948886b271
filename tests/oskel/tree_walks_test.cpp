/*
 * Checks the operations that walk a whole tree: filling in checksums, verifying them, visiting
 * pages, adding up statistics and moving pages. Changes leave a placeholder instead of a checksum,
 * finalize_dirty_checksums replaces it, and verification answers false in between. Trees come from
 * the fixture's inserts where the shape should arise by itself, and from the page builders where a
 * test needs exact pages or a broken shape. Raw pages are read back from the fixture's store, and
 * its freed list shows which replaced pages wait for the next commit.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "oskel/tree_store/page_builders.hpp"
#include "oskel/tree_store/page_checksum.hpp"
#include "oskel/tree_store/page_mutators.hpp"
#include "oskel/tree_store/tree_walks.hpp"
#include "tree_fixture.hpp"

namespace oskel::testing {
namespace {

// Covers from up to but not including to. Big-endian keys make the numeric order the tree's order,
// so the inserts arrive ascending.
void insert_range(TreeFixture& fx, std::uint64_t from, std::uint64_t to) {
  for (std::uint64_t i = from; i < to; ++i) ASSERT_TRUE(fx.tree.insert(as_bytes(be64(i)), as_bytes(be64(i))).has_value());
}

// One entry per visited page, in the order of the walk. A path starts at the root and ends with
// the visited page, so back() is the page itself.
std::vector<std::vector<PageNumber>> visited_paths(TreeFixture& fx) {
  std::vector<std::vector<PageNumber>> out;
  auto ok = fx.tree.visit_all_pages([&](const PagePath& path) -> tl::expected<void, StorageError> {
    out.emplace_back(path.pages().begin(), path.pages().end());
    return {};
  });
  EXPECT_TRUE(ok.has_value());
  return out;
}

bool is_leaf(TreeFixture& fx, PageNumber p) { return fx.mem->get_page(p)->memory()[0] == LEAF; }

// A tree without a root is valid: there is nothing to finalize, verification succeeds, the
// statistics are all zero and the visitor is not called.
TEST(TreeWalksTest, EmptyTree) {
  TreeFixture fx(4096);
  EXPECT_EQ(fx.tree.finalize_dirty_checksums().value(), std::nullopt);
  EXPECT_TRUE(fx.tree.verify_checksum().value());
  EXPECT_EQ(fx.tree.stats().value(), TreeStats{});
  EXPECT_TRUE(visited_paths(fx).empty());
}

TEST(TreeWalksTest, FinalizeMakesEveryChecksumVerify) {
  // A pair takes 16 bytes and a leaf's header 4, so at most 31 pairs fit into 512 bytes. The 400
  // pairs below need at least 13 leaves and thus a branch above them.
  TreeFixture fx(512, TreeLayout{8, 8, compare_bytes});
  insert_range(fx, 0, 400);
  EXPECT_FALSE(fx.tree.verify_checksum().value());  // the root header still holds the placeholder
  const auto first = fx.tree.finalize_dirty_checksums().value();
  ASSERT_TRUE(first.has_value());
  EXPECT_NE(first->checksum, DEFERRED_CHECKSUM);
  // The result is not only returned but also stored as the tree's own root.
  EXPECT_EQ(fx.tree.get_root(), first);
  EXPECT_TRUE(fx.tree.verify_checksum().value());
  EXPECT_EQ(fx.tree.finalize_dirty_checksums().value(), first);  // a second run writes the same values

  fx.commit();
  // A committed root is answered as it is.
  EXPECT_EQ(fx.tree.finalize_dirty_checksums().value(), first);

  // One changed leaf: only its path is uncommitted; the committed siblings
  // and their entries stay byte for byte.
  ASSERT_TRUE(fx.tree.insert(as_bytes(be64(7)), as_bytes(be64(70))).has_value());
  std::vector<std::pair<PageNumber, ByteString>> committed;
  for (const auto& path : visited_paths(fx)) {
    const PageNumber p = path.back();
    // Bytes are copied out now, so the comparison after the second finalize is with the state
    // before it.
    if (!fx.mem->uncommitted(p)) committed.emplace_back(p, to_vec(fx.mem->get_page(p)->memory()));
  }
  // Without a shared page the comparison below would hold without testing anything.
  ASSERT_FALSE(committed.empty());
  ASSERT_TRUE(fx.tree.finalize_dirty_checksums().has_value());
  EXPECT_TRUE(fx.tree.verify_checksum().value());
  for (const auto& [p, bytes] : committed) EXPECT_EQ(to_vec(fx.mem->get_page(p)->memory()), bytes) << p.debug();
  fx.commit();
  EXPECT_TRUE(fx.tree.verify_checksum().value());
}

TEST(TreeWalksTest, VerificationSeesDamageInsideTheUsedLengthOnly) {
  // Keys and values of variable width. Each pair has 7 key bytes, 13 value bytes and 8 bytes of
  // bookkeeping, so no more than 18 fit into a 512-byte leaf and 60 pairs give several leaves.
  TreeFixture fx(512, TreeLayout{std::nullopt, std::nullopt, compare_bytes});
  for (int i = 0; i < 60; ++i) {
    const std::string k = "key" + std::to_string(1000 + i);
    ASSERT_TRUE(fx.tree.insert(as_bytes(k), as_bytes(k + "-value")).has_value());
  }
  ASSERT_TRUE(fx.tree.finalize_dirty_checksums().has_value());
  ASSERT_TRUE(fx.tree.verify_checksum().value());
  const auto paths = visited_paths(fx);
  ASSERT_GT(paths.size(), 1U);
  // The walk goes from left to right and puts parents first, so the last path ends at the
  // rightmost leaf.
  const PageNumber leaf = paths.back().back();
  ASSERT_TRUE(is_leaf(fx, leaf));
  std::size_t used = 0;
  {
    const auto page = *fx.mem->get_page(leaf);
    used = *LeafAccessor(page.memory(), std::nullopt, std::nullopt).total_length();
    // There must be at least one byte behind the used length, or the first flip would land outside
    // the page.
    ASSERT_LT(used, page.memory().size());
  }
  // The same flip applied twice restores the byte, which is how the damage is undone below. The
  // handle is released when the lambda returns, before verification reads the page.
  auto flip = [&](std::size_t at) {
    auto page = fx.mem->get_page_mut(leaf);
    ASSERT_TRUE(page.has_value());
    page->memory_mut()[at] ^= 0x40;
  };
  flip(used);  // past the used length: means nothing
  EXPECT_TRUE(fx.tree.verify_checksum().value());
  flip(used - 1);  // the last value byte
  EXPECT_FALSE(fx.tree.verify_checksum().value());
  flip(used - 1);
  EXPECT_TRUE(fx.tree.verify_checksum().value());

  // The root header holding the placeholder.
  const BtreeHeader root = *fx.tree.get_root();
  // The pages are intact; only the header passed in differs. Verification must answer false and
  // not an error, and the same call with the real header succeeds.
  EXPECT_FALSE(RawBtree(BtreeHeader{root.root, DEFERRED_CHECKSUM, root.length}, std::nullopt, std::nullopt, *fx.mem)
                   .verify_checksum()
                   .value());
  EXPECT_TRUE(RawBtree(root, std::nullopt, std::nullopt, *fx.mem).verify_checksum().value());
}

TEST(TreeWalksTest, VisitIsPreOrderWithPaths) {
  // The pages below are built by hand and do not become part of fx.tree. Do not call fx.commit()
  // in such a test: it requires the tracked pages to be exactly the fresh ones of fx.tree.
  TreeFixture fx(4096, TreeLayout{8, 8, compare_bytes});
  std::vector<PageNumber> leaves;
  PageNumber root;
  {
    for (std::uint64_t i = 0; i < 3; ++i) {
      LeafBuilder lb(*fx.mem, *fx.allocated, 1, 8, 8);
      const ByteString k = be64(i);
      lb.push(as_bytes(k), as_bytes(k));
      leaves.push_back(lb.build()->get_page_number());
    }
    // The builder keeps the key bytes until it builds.
    const ByteString k0 = be64(0);
    const ByteString k1 = be64(1);
    // Children and keys are pushed in turn. Each key is the largest one allowed in the child
    // before it, so key 0 closes the first leaf and key 1 the second.
    BranchBuilder bb(*fx.mem, *fx.allocated, 3, 8);
    // The checksums passed here are 0 and do not match the leaves. Visiting and statistics do not
    // verify them, so that is enough for this test.
    bb.push_child(leaves[0], 0);
    bb.push_key(as_bytes(k0));
    bb.push_child(leaves[1], 0);
    bb.push_key(as_bytes(k1));
    bb.push_child(leaves[2], 0);
    root = bb.build()->get_page_number();
  }
  std::vector<std::vector<PageNumber>> seen;
  std::vector<std::size_t> parents;
  ASSERT_TRUE(UntypedBtree(BtreeHeader{root, 0, 3}, *fx.mem, 8, 8)
                  .visit_all_pages([&](const PagePath& path) -> tl::expected<void, StorageError> {
                    seen.emplace_back(path.pages().begin(), path.pages().end());
                    // parents() leaves out the visited page: 0 for the root and 1 for a leaf right
                    // below it.
                    parents.push_back(path.parents().size());
                    return {};
                  })
                  .has_value());
  const std::vector<std::vector<PageNumber>> want = {
      {root}, {root, leaves[0]}, {root, leaves[1]}, {root, leaves[2]}};
  EXPECT_EQ(seen, want);
  EXPECT_EQ(parents, (std::vector<std::size_t>{0, 1, 1, 1}));

  // A visitor error stops the walk at once and comes back unchanged.
  int calls = 0;
  auto stopped = UntypedBtree(BtreeHeader{root, 0, 3}, *fx.mem, 8, 8)
                     .visit_all_pages([&](const PagePath&) -> tl::expected<void, StorageError> {
                       // The first call is for the root and the second for the first leaf. A count
                       // that stays at 2 proves that the other leaves were not visited after the
                       // error.
                       if (++calls == 2) return tl::unexpected(StorageError::corrupted("stop"));
                       return {};
                     });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), StorageError::corrupted("stop"));
  EXPECT_EQ(calls, 2);

  auto stats = btree_stats(root, *fx.mem, 8, 8).value();
  EXPECT_EQ(stats.height, 2U);
  EXPECT_EQ(stats.leaf_page_count, 3U);
  EXPECT_EQ(stats.branch_page_count, 1U);
  EXPECT_EQ(stats.stored_pair_bytes, 48U);
  // Each leaf has 4 bytes of overhead beside its 16-byte pair. All 96 bytes of the branch count as
  // overhead, its two 8-byte keys included, so the total is 12 + 96 = 108.
  EXPECT_EQ(stats.overhead_bytes, 3 * 4 + (32 + 24 * 2 + 16U));
  // What is left of four pages after three leaves of 20 bytes and the branch of 96, which is
  // 16228. Stored, overhead and spare bytes then add up to 16384.
  EXPECT_EQ(stats.spare_bytes, 4 * 4096U - 3 * 20 - 96);
}

// One leaf is entered as both children of a branch. Each kind of walk must report this as an error
// instead of counting or processing the leaf a second time.
TEST(TreeWalksTest, APageReachedTwiceIsCorrupted) {
  TreeFixture fx(4096, TreeLayout{8, 8, compare_bytes});
  PageNumber branch;
  {
    LeafBuilder lb(*fx.mem, *fx.allocated, 1, 8, 8);
    const ByteString k = be64(1);
    lb.push(as_bytes(k), as_bytes(k));
    const PageNumber leaf = lb.build()->get_page_number();
    BranchBuilder bb(*fx.mem, *fx.allocated, 2, 8);
    bb.push_child(leaf, 0);
    bb.push_key(as_bytes(k));
    bb.push_child(leaf, 0);
    branch = bb.build()->get_page_number();
  }
  const BtreeHeader header{branch, 0, 2};
  // The text is checked beside the kind, because other damage could be reported as Corrupted as
  // well.
  auto is_twice = [](const StorageError& e) {
    return e.kind() == StorageError::Kind::Corrupted && e.to_string().find("reached twice") != std::string::npos;
  };
  const auto finalized = UntypedBtreeMut(header, *fx.mem, nullptr, 8, 8).finalize_dirty_checksums();
  ASSERT_FALSE(finalized.has_value());
  EXPECT_TRUE(is_twice(finalized.error()));
  // With the first child's checksum right, verification walks on to the second.
  {
    // Verification compares checksums on its way down. With the zeros from the builder it could
    // answer false at the first child and never meet the repeated page.
    const PageNumber leaf = *BranchAccessor(fx.mem->get_page(branch)->memory(), 8).child_page(0);
    const u128 leaf_sum = *leaf_checksum(leaf, fx.mem->get_page(leaf)->memory(), 8, 8);
    auto page = fx.mem->get_page_mut(branch);
    BranchMutator m(*page);
    m.write_child_page(0, leaf, leaf_sum);
    m.write_child_page(1, leaf, leaf_sum);
  }
  // Taken only after both entries are written: the child checksums are part of the branch's bytes,
  // so an earlier sum would not match.
  const u128 sum = *branch_checksum(branch, fx.mem->get_page(branch)->memory(), 8);
  const auto verified = RawBtree(BtreeHeader{branch, sum, 2}, 8, 8, *fx.mem).verify_checksum();
  ASSERT_FALSE(verified.has_value());
  EXPECT_TRUE(is_twice(verified.error()));
  const auto stats = btree_stats(branch, *fx.mem, 8, 8);
  ASSERT_FALSE(stats.has_value());
  EXPECT_TRUE(is_twice(stats.error()));
  const auto visited = UntypedBtree(header, *fx.mem, 8, 8).visit_all_pages(
      [](const PagePath&) -> tl::expected<void, StorageError> { return {}; });
  ASSERT_FALSE(visited.has_value());
  EXPECT_TRUE(is_twice(visited.error()));
}

TEST(TreeWalksTest, LeafStatistics) {
  {
    TreeFixture fx(4096, TreeLayout{8, 8, compare_bytes});
    insert_range(fx, 0, 10);
    const auto stats = fx.tree.stats().value();
    // In order: height, leaf pages, branch pages, stored bytes, overhead and spare bytes. Ten
    // pairs of 16 bytes plus a header of 4 use 164, which leaves 3932 of 4096.
    EXPECT_EQ(stats, (TreeStats{1, 1, 0, 160, 4, 3932}));
  }
  {
    TreeFixture fx(4096);
    for (const std::string k : {"a", "bb", "ccc"}) ASSERT_TRUE(fx.tree.insert(as_bytes(k), as_bytes(k)).has_value());
    const auto stats = fx.tree.stats().value();
    // Keys and values together are 2 * (1 + 2 + 3) = 12 bytes. Without fixed widths each pair
    // costs 8 bytes more, so the overhead is 4 + 3 * 8 = 28.
    EXPECT_EQ(stats, (TreeStats{1, 1, 0, 12, 28, 4096 - 40}));
  }
  {
    // Totals of a deep tree agree with its pages.
    TreeFixture fx(512, TreeLayout{8, 8, compare_bytes});
    insert_range(fx, 0, 400);
    const auto stats = fx.tree.stats().value();
    const auto shape = check_tree(*fx.mem, fx.tree.get_root(), fx.tree.layout());
    EXPECT_EQ(stats.height, shape.depth);
    EXPECT_EQ(stats.leaf_page_count + stats.branch_page_count, fx.reachable_pages().size());
    // Only the pairs in leaves count as stored; the separator keys in branches do not.
    EXPECT_EQ(stats.stored_pair_bytes, 400U * 16);
    // The three byte counts divide up every page without gap or overlap. The product on the right
    // holds because each page of this tree is a single 512-byte one.
    EXPECT_EQ(stats.stored_pair_bytes + stats.overhead_bytes + stats.spare_bytes,
              512U * fx.reachable_pages().size());
  }
}

// A target for relocation. The ignoring policy means that this allocation leaves no entry in the
// fixture's own tracker.
PageNumber fresh_page(TreeFixture& fx, std::size_t length) {
  auto ignore = PageTrackerPolicy::ignore();
  return fx.mem->allocate(length, ignore)->get_page_number();
}

// True only for pages that must wait for a commit. A page freed at once is not on the list, which
// is how the test below tells the two cases apart.
bool freed_lists(TreeFixture& fx, PageNumber p) {
  std::lock_guard lock(fx.freed->mutex);
  return std::find(fx.freed->pages.begin(), fx.freed->pages.end(), p) != fx.freed->pages.end();
}

TEST(TreeWalksTest, RelocationMovesOnlyPagesReachedThroughMovedParents) {
  TreeFixture fx(512, TreeLayout{8, 8, compare_bytes});
  // 60 pairs exceed the 31 that fit into one leaf, so the root is a branch with at least two
  // children and child 1 exists.
  insert_range(fx, 0, 60);
  ASSERT_TRUE(fx.tree.finalize_dirty_checksums().has_value());
  fx.commit();
  const BtreeHeader before = *fx.tree.get_root();
  ASSERT_FALSE(is_leaf(fx, before.root));
  // A copy, so that the old root can still be compared and decoded after it has been replaced.
  const ByteString root_bytes = to_vec(fx.mem->get_page(before.root)->memory());
  const PageNumber leaf = *BranchAccessor(root_bytes, 8).child_page(1);

  EXPECT_FALSE(fx.tree.relocate({}).value());
  // A leaf without its parent does not move.
  EXPECT_FALSE(fx.tree.relocate({{leaf, fresh_page(fx, 512)}}).value());
  EXPECT_EQ(fx.tree.get_root(), before);

  // Only the root: copied as it is, the committed old root freed later.
  const PageNumber new_root = fresh_page(fx, 512);
  EXPECT_TRUE(fx.tree.relocate({{before.root, new_root}}).value());
  // The length is unchanged, but the header's checksum goes back to the placeholder although the
  // copied bytes are the same.
  EXPECT_EQ(fx.tree.get_root(), (BtreeHeader{new_root, DEFERRED_CHECKSUM, before.length}));
  EXPECT_EQ(to_vec(fx.mem->get_page(new_root)->memory()), root_bytes);
  EXPECT_TRUE(freed_lists(fx, before.root));

  // The root again (now this transaction's own page, freed at once) and one
  // of its leaves.
  const PageNumber newer_root = fresh_page(fx, 512);
  const PageNumber new_leaf = fresh_page(fx, 512);
  // Two outcomes for the replaced pages: new_root was never committed and is gone at once, while
  // the leaf belongs to the last commit and has to stay listed until the next one.
  EXPECT_TRUE(fx.tree.relocate({{new_root, newer_root}, {leaf, new_leaf}}).value());
  EXPECT_FALSE(freed_lists(fx, new_root));
  EXPECT_TRUE(freed_lists(fx, leaf));
  {
    const auto page = *fx.mem->get_page(newer_root);
    const BranchAccessor branch(page.memory(), 8);
    EXPECT_EQ(*branch.child_page(1), new_leaf);
    // Only the moved child's entry is rewritten. Its neighbour keeps its page number, as the next
    // check shows.
    EXPECT_EQ(*branch.child_checksum(1), DEFERRED_CHECKSUM);
    EXPECT_EQ(*branch.child_page(0), *BranchAccessor(root_bytes, 8).child_page(0));
  }
  // Both the header and the entry of the moved leaf hold placeholders, so verification must fail
  // until they are filled in.
  EXPECT_FALSE(fx.tree.verify_checksum().value());
  ASSERT_TRUE(fx.tree.finalize_dirty_checksums().has_value());
  EXPECT_TRUE(fx.tree.verify_checksum().value());
  // Reads each key through the moved root, including those in the moved leaf, so a wrong copy or
  // child entry would show as a missing or different value.
  for (std::uint64_t i = 0; i < 60; ++i) {
    auto got = fx.tree.get(as_bytes(be64(i)));
    ASSERT_TRUE(got.has_value() && got->has_value()) << i;
    EXPECT_EQ(to_vec((*got)->bytes()), be64(i));
  }
}

}  // namespace
}  // namespace oskel::testing

// Tree handles, insertion, deletion and scans on worked examples; damaged
// pages; and the refusal of views used after their tree changed.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "oskel/tree_store/btree_mutator.hpp"
#include "oskel/tree_store/page_builders.hpp"
#include "tree_fixture.hpp"

namespace oskel::testing {
namespace {

std::vector<std::string> scan(const tl::expected<BtreeRangeIter, StorageError>& made, bool backwards = false) {
  std::vector<std::string> out;
  EXPECT_TRUE(made.has_value());
  if (!made) return out;
  BtreeRangeIter it = *made;
  while (auto item = backwards ? it.next_back() : it.next()) {
    EXPECT_TRUE(item->has_value());
    if (!*item) break;
    out.push_back(to_str((*item)->key_bytes()));
  }
  return out;
}

TEST(BtreeInsert, AscendingKeysSplitTheRootLeafAt127ThenFortyThreeDeletionsCollapseIt) {
  // u64 keys and values on 4096-byte pages: 255 pairs fill a leaf to 4084
  // bytes, the 256th splits it in half.
  TreeFixture fx(4096, TreeLayout{8, 8, compare_bytes});
  for (std::uint64_t i = 0; i < 256; ++i) {
    ASSERT_TRUE(fx.tree.insert(as_bytes(be64(i)), as_bytes(be64(i * 3))).has_value());
    if (i < 255) {
      EXPECT_EQ(fx.mem->get_page(fx.tree.get_root()->root)->memory()[0], LEAF) << i;
    }
  }
  const BtreeHeader root = *fx.tree.get_root();
  EXPECT_EQ(root.checksum, DEFERRED_CHECKSUM);
  EXPECT_EQ(root.length, 256u);
  const auto page = *fx.mem->get_page(root.root);
  const BranchAccessor branch(page.memory(), 8);
  ASSERT_EQ(page.memory()[0], BRANCH);
  ASSERT_EQ(branch.num_keys(), 1u);
  EXPECT_EQ(to_vec(*branch.key(0)), be64(127));
  for (std::size_t c = 0; c < 2; ++c) {
    EXPECT_EQ(LeafAccessor(fx.mem->get_page(*branch.child_page(c))->memory(), 8, 8).num_pairs(), 128u);
  }

  // The left leaf shrinks by one pair per deletion; at 85 pairs (1364 bytes,
  // under a third of the page) it merges with its sibling, and the root
  // branch, left with one child, gives way to the merged leaf.
  for (std::uint64_t i = 0; i < 43; ++i) {
    auto removed = fx.tree.remove(as_bytes(be64(i)));
    ASSERT_TRUE(removed.has_value() && removed->has_value());
    EXPECT_EQ(to_vec((*removed)->bytes()), be64(i * 3));
    const TreeShape shape = check_tree(*fx.mem, fx.tree.get_root(), fx.tree.layout());
    EXPECT_EQ(shape.depth, i < 42 ? 2u : 1u) << "after deleting " << i;
  }
  const TreeShape shape = check_tree(*fx.mem, fx.tree.get_root(), fx.tree.layout());
  EXPECT_EQ(shape.pages, 1u);
  EXPECT_EQ(shape.pairs.size(), 213u);
  EXPECT_EQ(fx.tree.get_root()->length, 213u);
}

//! The tree of the scan walk-through: one branch (separator `sep`) over the
//! leaves `a` and `b`, u64 keys with empty values.
std::optional<BtreeHeader> two_leaf_tree(TreeFixture& fx, std::vector<std::uint64_t> a, std::uint64_t sep,
                                         std::vector<std::uint64_t> b) {
  auto leaf = [&](const std::vector<std::uint64_t>& keys) {
    std::vector<ByteString> owned;
    for (auto k : keys) owned.push_back(be64(k));
    LeafBuilder builder(*fx.mem, *fx.allocated, keys.size(), 8, 0);
    for (const auto& k : owned) builder.push(as_bytes(k), Bytes());
    return builder.build()->get_page_number();
  };
  const PageNumber left = leaf(a);
  const PageNumber right = leaf(b);
  const ByteString separator = be64(sep);
  BranchBuilder branch(*fx.mem, *fx.allocated, 2, 8);
  branch.push_child(left, DEFERRED_CHECKSUM);
  branch.push_key(as_bytes(separator));
  branch.push_child(right, DEFERRED_CHECKSUM);
  return BtreeHeader{branch.build()->get_page_number(), DEFERRED_CHECKSUM, a.size() + b.size()};
}

std::vector<std::uint64_t> numbers(const tl::expected<BtreeRangeIter, StorageError>& made, bool backwards = false) {
  std::vector<std::uint64_t> out;
  for (const auto& s : scan(made, backwards)) {
    std::uint64_t v = 0;
    for (unsigned char c : s) v = (v << 8) | c;
    out.push_back(v);
  }
  return out;
}

TEST(BtreeRange, WalkThroughTreeAndEveryBoundKind) {
  TreeFixture fx(4096, TreeLayout{8, 0, compare_bytes});
  const auto root = two_leaf_tree(fx, {10, 20}, 20, {30, 40});
  auto tree = *Btree::create(root, page_store::PageHint::None, nullptr, fx.mem, TreeLayout{8, 0, compare_bytes});
  using V = std::vector<std::uint64_t>;
  const auto k = [](std::uint64_t v) { return be64(v); };
  struct Case {
    const char* name;
    std::optional<std::uint64_t> lower;
    std::optional<std::uint64_t> upper;
    bool included;
    V expected;
  };
  const std::vector<Case> cases{
      {"15 up to 30 excluded", 15, 30, false, {20}},
      {"15 up to 30 included", 15, 30, true, {20, 30}},
      {"everything", std::nullopt, std::nullopt, true, {10, 20, 30, 40}},
      {"from 20", 20, std::nullopt, true, {20, 30, 40}},
      {"up to 30 excluded", std::nullopt, 30, false, {10, 20}},
      {"lower above upper", 30, 15, true, {}},
      {"equal bounds excluded", 20, 20, false, {}},
      {"equal bounds included", 20, 20, true, {20}},
      {"equal bounds included, absent key", 25, 25, true, {}},
      {"lower above every key", 50, std::nullopt, true, {}},
      {"upper below every key", std::nullopt, 5, true, {}},
      {"excluded upper at the smallest key", std::nullopt, 10, false, {}},
      {"included upper at the largest key", 35, 40, true, {40}},
      {"excluded upper at the largest key", 35, 40, false, {}},
  };
  for (const Case& c : cases) {
    ByteString lo = c.lower ? k(*c.lower) : ByteString{};
    ByteString hi = c.upper ? k(*c.upper) : ByteString{};
    KeyRange range;
    if (c.lower) range.lower = as_bytes(lo);
    if (c.upper) range.upper = as_bytes(hi);
    range.upper_included = c.included;
    EXPECT_EQ(numbers(tree.range(range)), c.expected) << c.name;
    V reversed(c.expected.rbegin(), c.expected.rend());
    EXPECT_EQ(numbers(tree.range(range), true), reversed) << c.name << " (backwards)";
  }

  // A lower bound between a leaf's last key and the separator above it starts
  // at the next leaf.
  const auto gap_root = two_leaf_tree(fx, {10, 15}, 20, {30, 40});
  auto gap = *Btree::create(gap_root, page_store::PageHint::None, nullptr, fx.mem, TreeLayout{8, 0, compare_bytes});
  const ByteString seventeen = k(17);
  EXPECT_EQ(numbers(gap.range(KeyRange::from(as_bytes(seventeen)))), (V{30, 40}));

  // An empty tree yields nothing.
  auto empty = *Btree::create(std::nullopt, page_store::PageHint::None, nullptr, fx.mem, TreeLayout{8, 0, compare_bytes});
  EXPECT_TRUE(numbers(empty.range(KeyRange::all())).empty());
  EXPECT_FALSE(empty.get(as_bytes(seventeen))->has_value());
  EXPECT_FALSE(empty.last()->has_value());
}

TEST(BtreeGet, LookupsAndLastEntry) {
  TreeFixture fx(4096, TreeLayout{8, 0, compare_bytes});
  const auto root = two_leaf_tree(fx, {10, 20}, 20, {30, 40});
  auto tree = *Btree::create(root, page_store::PageHint::None, nullptr, fx.mem, TreeLayout{8, 0, compare_bytes});
  EXPECT_TRUE(tree.get(as_bytes(be64(20)))->has_value());  // equal to the separator: found on the left
  EXPECT_TRUE(tree.get(as_bytes(be64(30)))->has_value());
  EXPECT_FALSE(tree.get(as_bytes(be64(25)))->has_value());
  EXPECT_FALSE(tree.get(as_bytes(be64(99)))->has_value());
  auto last = *tree.last();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(to_vec(last->first.bytes()), be64(40));
}

TEST(BtreeInsert, OversizedPairKeepsItsLeaf) {
  TreeFixture fx(512);
  const std::string m = "m", a = "a", z = "z", small = "s";
  const std::string huge(1000, 'h');
  ASSERT_TRUE(fx.tree.insert(as_bytes(m), as_bytes(huge)).has_value());
  fx.commit();
  const BtreeHeader before = *fx.tree.get_root();
  ASSERT_GE(before.root.page_order, 1);
  // A smaller key: a new leaf on the left, the big leaf untouched on the right.
  ASSERT_TRUE(fx.tree.insert(as_bytes(a), as_bytes(small)).has_value());
  {
    const auto page = *fx.mem->get_page(fx.tree.get_root()->root);
    const BranchAccessor branch(page.memory(), std::nullopt);
    ASSERT_EQ(branch.num_keys(), 1u);
    EXPECT_EQ(to_str(*branch.key(0)), "a");
    EXPECT_EQ(branch.child_checksum(0), DEFERRED_CHECKSUM);
    EXPECT_EQ(branch.child_page(1), before.root);
    EXPECT_EQ(branch.child_checksum(1), before.checksum);
  }
  EXPECT_TRUE(fx.freed->pages.empty());  // the big leaf is not released
  ASSERT_TRUE(fx.tree.insert(as_bytes(z), as_bytes(small)).has_value());
  const TreeShape shape = check_tree(*fx.mem, fx.tree.get_root(), fx.tree.layout());
  EXPECT_EQ(shape.pairs.size(), 3u);
  EXPECT_EQ(shape.pairs.at(to_vec(as_bytes(m))), to_vec(as_bytes(huge)));
}

TEST(BtreeInsert, ReplacedValueReadableOnEveryPath) {
  TreeFixture fx(512);
  const std::string key = "k", v1 = "first", v2 = "second", v3(300, 'x'), v4 = "fourth";
  ASSERT_TRUE(fx.tree.insert(as_bytes(key), as_bytes(v1)).has_value());
  // In place in an uncommitted leaf: an owned copy.
  auto old = fx.tree.insert(as_bytes(key), as_bytes(v2));
  EXPECT_EQ(to_str((*old)->bytes()), v1);
  // Rebuild of an uncommitted leaf (the value no longer fits): the old page is
  // freed at once, yet the guard reads the old bytes.
  const std::string filler(150, 'f');
  ASSERT_TRUE(fx.tree.insert(as_bytes(filler), as_bytes(filler)).has_value());
  old = fx.tree.insert(as_bytes(key), as_bytes(v3));
  EXPECT_EQ(to_str((*old)->bytes()), v2);
  // Rebuild of a committed leaf: the page is listed as freed.
  fx.commit();
  const PageNumber committed_root = fx.tree.get_root()->root;
  old = fx.tree.insert(as_bytes(key), as_bytes(v4));
  EXPECT_EQ(to_str((*old)->bytes()), v3);
  EXPECT_EQ(fx.freed->pages.back(), committed_root);
}

TEST(BtreeGuards, OutliveTreeHandleAndPage) {
  std::optional<AccessGuard> kept;
  std::optional<EntryGuard> entry;
  const std::string key = "key", value = "value", other = "other";
  {
    TreeFixture fx(4096);
    ASSERT_TRUE(fx.tree.insert(as_bytes(key), as_bytes(value)).has_value());
    kept = std::move(**fx.tree.get(as_bytes(key)));
    auto it = *fx.tree.range(KeyRange::all());
    entry = std::move(**it.next());
    // Changing the tree (the guard shares the leaf: it is copied, not edited)
    // and removing the pair leave both readable.
    ASSERT_TRUE(fx.tree.insert(as_bytes(key), as_bytes(other)).has_value());
    auto removed = fx.tree.remove(as_bytes(key));
    EXPECT_EQ(to_str((*removed)->bytes()), other);
  }
  EXPECT_EQ(to_str(kept->bytes()), value);
  EXPECT_EQ(to_str(entry->value_bytes()), value);
  EXPECT_EQ(entry->key_data(), to_vec(as_bytes(key)));
}

TEST(BtreeMut, ReserveAndInplace) {
  TreeFixture fx(4096);
  const std::string key = "slot", shorter = "abc";
  {
    auto slot = fx.tree.insert_reserve(as_bytes(key), 16, [](std::span<std::uint8_t> s) { s[15] = 1; });
    ASSERT_TRUE(slot.has_value());
    auto mem = slot->as_mut();
    ASSERT_EQ(mem.size(), 16u);
    EXPECT_EQ(mem[15], 1);
    std::memcpy(mem.data(), "0123456789", 10);
  }
  EXPECT_EQ(to_str((*fx.tree.get(as_bytes(key)))->bytes()).substr(0, 10), "0123456789");
  ASSERT_TRUE(fx.tree.insert_inplace(as_bytes(key), as_bytes(shorter)).has_value());
  EXPECT_EQ(to_str((*fx.tree.get(as_bytes(key)))->bytes()), shorter);
  EXPECT_EQ(fx.tree.get_root()->checksum, DEFERRED_CHECKSUM);
  EXPECT_EQ(*fx.tree.len(), 1u);
}

void scan_after_change() {
  TreeFixture fx(4096);
  const std::string a = "a";
  const std::string b = "b";
  (void)fx.tree.insert(as_bytes(a), as_bytes(a));
  auto it = *fx.tree.range(KeyRange::all());
  (void)fx.tree.insert(as_bytes(b), as_bytes(b));
  (void)it.next();
}

void view_after_change() {
  TreeFixture fx(4096);
  const std::string a = "a";
  (void)fx.tree.insert(as_bytes(a), as_bytes(a));
  auto view = *fx.tree.read_tree();
  (void)fx.tree.remove(as_bytes(a));
  (void)view.get(as_bytes(a));
}

void use_while_reserved() {
  TreeFixture fx(4096);
  const std::string a = "a";
  auto slot = fx.tree.insert_reserve(as_bytes(a), 8);
  (void)fx.tree.get(as_bytes(a));
}

TEST(BtreeMisuseDeathTest, ViewsOfAChangedTreeAreRefused) {
  // A scan or read view that outlives a change of its write tree would read
  // pages of another tree version; it is stopped instead.
  EXPECT_DEATH(scan_after_change(), "range used after its tree changed");
  EXPECT_DEATH(view_after_change(), "tree view used after its tree changed");
  // While a reserved slot is open its page is lent for writing: the tree
  // refuses every other use until the slot is released.
  EXPECT_DEATH(use_while_reserved(), "tree used while a reserved value of it is still open");
}

// ---- damaged pages ---------------------------------------------------------------

//! Writes `bytes` into a fresh committed page and answers its number.
PageNumber committed_page(TreeFixture& fx, const ByteString& bytes) {
  PageNumber number;
  {
    auto ignore = PageTrackerPolicy::ignore();
    auto page = fx.mem->allocate(bytes.size(), ignore);
    std::memcpy(page->memory_mut().data(), bytes.data(), bytes.size());
    number = page->get_page_number();
  }
  fx.commit();
  return number;
}

TEST(BtreeDamage, DamagedPagesAreErrorsNeverCrashesOrSkippedPairs) {
  struct Case {
    const char* name;
    std::function<void(ByteString&, PageNumber self)> damage;
    const char* text;
  };
  const std::vector<Case> cases{
      {"type byte", [](ByteString& p, PageNumber) { p[0] = 7; }, "Type byte 7 is neither leaf nor branch"},
      {"leaf without pairs", [](ByteString& p, PageNumber) { p[2] = p[3] = 0; }, "Leaf without pairs"},
      {"count past the page", [](ByteString& p, PageNumber) { p[2] = p[3] = 0xFF; }, "lies outside the page"},
      {"key end past the page", [](ByteString& p, PageNumber) { page_store::put_u32(p.data() + 4, 90000); },
       "lies outside the page"},
      {"value end past the page", [](ByteString& p, PageNumber) { page_store::put_u32(p.data() + 16, 90000); },
       "lies outside the page"},
  };
  for (const Case& c : cases) {
    TreeFixture fx(4096);
    ByteString page(4096, 0);
    // A leaf of ("a","1"), ("b","2"), ("c","3").
    RawLeafBuilder raw(page, 3, std::nullopt, std::nullopt, 3);
    const std::string a = "a", b = "b", cc = "c", one = "1", two = "2", three = "3";
    raw.append(as_bytes(a), as_bytes(one));
    raw.append(as_bytes(b), as_bytes(two));
    raw.append(as_bytes(cc), as_bytes(three));
    c.damage(page, PageNumber());
    const PageNumber number = committed_page(fx, page);
    const BtreeHeader header{number, 0, 3};
    const TreeLayout layout{};
    std::vector<std::string> errors;
    auto note = [&](const StorageError& e) { errors.push_back(e.to_string()); };
    auto tree = Btree::create(header, page_store::PageHint::None, nullptr, fx.mem, layout);
    ASSERT_TRUE(tree.has_value());
    if (auto g = tree->get(as_bytes(cc)); !g) note(g.error());
    if (auto it = tree->range(KeyRange::all()); !it) {
      note(it.error());
    } else {
      while (auto item = it->next()) {
        if (!*item) note(item->error());
      }
    }
    std::optional<BtreeHeader> root = header;
    std::vector<PageNumber> freed;
    MutateHelper helper(root, true, *fx.mem, freed, *fx.allocated, layout);
    const std::string d = "d";
    if (auto r = helper.insert(as_bytes(d), as_bytes(d)); !r) note(r.error());
    if (auto r = helper.remove(as_bytes(cc)); !r) note(r.error());
    EXPECT_EQ(root, std::optional<BtreeHeader>(header)) << c.name << ": the root header keeps its value";
    ASSERT_FALSE(errors.empty()) << c.name;
    for (const auto& e : errors) {
      EXPECT_NE(e.find("DB corrupted: Page " + number.debug() + " corrupted. "), std::string::npos) << c.name << ": " << e;
      EXPECT_NE(e.find(c.text), std::string::npos) << c.name << ": " << e;
    }
  }
}

TEST(BtreeDamage, SelfReferenceAndImpossiblePageNumbers) {
  TreeFixture fx(4096, TreeLayout{8, 0, compare_bytes});
  // A branch whose children point at itself: every walk stops at the depth
  // limit instead of looping.
  PageNumber self;
  {
    auto ignore = PageTrackerPolicy::ignore();
    auto page = fx.mem->allocate(4096, ignore);
    self = page->get_page_number();
    RawBranchBuilder raw(page->memory_mut(), 1, 8);
    const ByteString key = be64(5);
    raw.write_first_page(self, 0);
    raw.write_nth_key(as_bytes(key), self, 0, 0);
    raw.finish();
  }
  fx.commit();
  const TreeLayout layout{8, 0, compare_bytes};
  auto tree = *Btree::create(BtreeHeader{self, 0, 1}, page_store::PageHint::None, nullptr, fx.mem, layout);
  const ByteString key = be64(3);
  auto got = tree.get(as_bytes(key));
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().to_string().find("deeper than"), std::string::npos);
  EXPECT_FALSE(tree.range(KeyRange::all()).has_value());
  EXPECT_FALSE(tree.last().has_value());

  // A child page number of an order no file has.
  PageNumber bad_child;
  {
    auto ignore = PageTrackerPolicy::ignore();
    auto page = fx.mem->allocate(4096, ignore);
    bad_child = page->get_page_number();
    RawBranchBuilder raw(page->memory_mut(), 1, 8);
    const ByteString k5 = be64(5);
    raw.write_first_page(PageNumber(0, 1, 31), 0);
    raw.write_nth_key(as_bytes(k5), PageNumber(0, 2, 31), 0, 0);
    raw.finish();
  }
  fx.commit();
  auto bad = *Btree::create(BtreeHeader{bad_child, 0, 1}, page_store::PageHint::None, nullptr, fx.mem, layout);
  auto r = bad.get(as_bytes(key));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().to_string().find("Page order 31 is out of range"), std::string::npos);
}

TEST(BtreeDamage, BranchPagesLoopingThroughAnOutermostChildEndARangeAsTooDeep) {
  // Placing a range's bound keeps no frame for a branch left through its
  // first or last child, so those levels must still count towards the depth
  // limit: a ring of branch pages whose outermost children lead on round the
  // ring ends as too deep, whichever bound is placed and whichever end of the
  // range is walked.
  const TreeLayout layout{8, 0, compare_bytes};
  const ByteString low = be64(3), separator = be64(5), high = be64(9), higher = be64(12);
  using Outcome = std::optional<StorageError>;
  const auto walk = [](const tl::expected<BtreeRangeIter, StorageError>& made, bool backwards) -> Outcome {
    if (!made) return made.error();
    // The ring holds no pair, so a walk that got going may yield none.
    BtreeRangeIter it = *made;
    for (std::size_t yielded = 0; yielded < 1000; ++yielded) {
      auto item = backwards ? it.next_back() : it.next();
      if (!item) return std::nullopt;
      if (!*item) return item->error();
    }
    return std::nullopt;
  };
  struct Case {
    const char* name;
    std::function<Outcome(const Btree&, TransactionalMemory&, PageNumber root)> run;
  };
  const auto place_upper_end = [&layout](ByteString bound, bool included) {
    return [&layout, bound = std::move(bound), included](const Btree&, TransactionalMemory& mem,
                                                          PageNumber root) -> Outcome {
      auto placed = RangeIterState::find_right(*read_tree_page(mem, root, page_store::PageHint::None),
                                               as_bytes(bound), included, layout, mem);
      if (!placed) return placed.error();
      return std::nullopt;
    };
  };
  const std::vector<Case> cases{
      {"range above the last separator, walked from the front",
       [&](const Btree& t, TransactionalMemory&, PageNumber) { return walk(t.range(KeyRange::from(as_bytes(high))), false); }},
      {"range above the last separator, walked from the back",
       [&](const Btree& t, TransactionalMemory&, PageNumber) {
         return walk(t.range(KeyRange::between(as_bytes(high), as_bytes(higher), true)), true);
       }},
      // A range whose upper bound leads through first children has its lower
      // end placed along the same pages first; the upper end's own descent
      // is placed here directly.
      {"upper end placed below the first separator", place_upper_end(low, true)},
      {"upper end placed on the first separator, excluded", place_upper_end(separator, false)},
      {"last pair",
       [](const Btree& t, TransactionalMemory&, PageNumber) -> Outcome {
         auto last = t.last();
         if (!last) return last.error();
         return std::nullopt;
       }},
  };
  for (const std::size_t ring_size : {std::size_t{1}, std::size_t{2}}) {
    TreeFixture fx(4096, layout);
    std::vector<page_store::PageMut> ring;
    auto ignore = PageTrackerPolicy::ignore();
    for (std::size_t i = 0; i < ring_size; ++i) ring.push_back(*fx.mem->allocate(4096, ignore));
    for (std::size_t i = 0; i < ring_size; ++i) {
      // Both children of page i are page i + 1, the last page leading back to the first.
      const PageNumber next = ring[(i + 1) % ring_size].get_page_number();
      RawBranchBuilder raw(ring[i].memory_mut(), 1, 8);
      raw.write_first_page(next, 0);
      raw.write_nth_key(as_bytes(separator), next, 0, 0);
      raw.finish();
    }
    const PageNumber root = ring.front().get_page_number();
    ring.clear();
    fx.commit();
    const auto tree = *Btree::create(BtreeHeader{root, 0, 1}, page_store::PageHint::None, nullptr, fx.mem, layout);
    for (const Case& c : cases) {
      const std::string name = std::to_string(ring_size) + "-page ring, " + c.name;
      const Outcome error = c.run(tree, *fx.mem, root);
      ASSERT_TRUE(error.has_value()) << name;
      EXPECT_EQ(error->kind(), StorageError::Kind::Corrupted) << name;
      EXPECT_NE(error->to_string().find("deeper than"), std::string::npos) << name << ": " << error->to_string();
    }
  }
}

TEST(BtreeDamage, RemovingFromATreeWhoseHeaderCountsNoPairsIsCorrupted) {
  // A damaged header that stores length 0 over a tree holding pairs once
  // made a removal wrap the length to 2^64-1, which the next commit stored.
  // Every shape of removal must refuse it: a leaf edited in place, a leaf
  // rebuilt, and a root leaf that loses its last pair.
  struct Case {
    const char* name;
    std::size_t pairs;
    bool committed;
  };
  const std::vector<Case> cases{
      {"in place", 300, false},
      {"rebuilt", 300, true},
      {"last pair", 1, true},
  };
  for (const Case& c : cases) {
    TreeFixture fx(4096, TreeLayout{8, 8, compare_bytes});
    for (std::uint64_t i = 0; i < c.pairs; ++i) {
      ASSERT_TRUE(fx.tree.insert(as_bytes(be64(i)), as_bytes(be64(i))).has_value());
    }
    if (c.committed) fx.commit();
    const BtreeHeader damaged{fx.tree.get_root()->root, fx.tree.get_root()->checksum, 0};
    std::optional<BtreeHeader> root = damaged;
    std::vector<PageNumber> freed;
    MutateHelper helper(root, true, *fx.mem, freed, *fx.allocated, fx.tree.layout());
    auto removed = helper.remove(as_bytes(be64(0)));
    ASSERT_FALSE(removed.has_value()) << c.name;
    EXPECT_EQ(removed.error().kind(), StorageError::Kind::Corrupted) << c.name;
    EXPECT_NE(removed.error().to_string().find("Tree length 0"), std::string::npos) << c.name;
    EXPECT_EQ(root, std::optional<BtreeHeader>(damaged)) << c.name << ": the root header keeps its value";
    // An absent key changes nothing and is no error.
    auto absent = helper.remove(as_bytes(be64(1u << 20)));
    ASSERT_TRUE(absent.has_value()) << c.name;
    EXPECT_FALSE(absent->has_value()) << c.name;
  }
}

}  // namespace
}  // namespace oskel::testing

namespace oskel::testing {
namespace {

TEST(AllPageNumbers, PreOrderOnceEachAndRefusesAPageReachedTwice) {
  TreeFixture fx(512, TreeLayout{8, 8, compare_bytes});
  for (std::uint64_t i = 0; i < 400; ++i) ASSERT_TRUE(fx.tree.insert(as_bytes(be64(i)), as_bytes(be64(i))).has_value());
  ASSERT_GE(check_tree(*fx.mem, fx.tree.get_root(), fx.tree.layout()).depth, 3u);
  // Expected pre-order, from an explicit-stack walk of the tree.
  std::vector<PageNumber> expected;
  std::vector<PageNumber> stack{fx.tree.get_root()->root};
  while (!stack.empty()) {
    const PageNumber p = stack.back();
    stack.pop_back();
    expected.push_back(p);
    const auto page = *fx.mem->get_page(p);
    if (page.memory()[0] != BRANCH) continue;
    const BranchAccessor branch(page.memory(), 8);
    for (std::size_t i = branch.num_keys() + 1; i-- > 0;) stack.push_back(*branch.child_page(i));
  }
  auto it = *AllPageNumbersBtreeIter::create(fx.tree.get_root()->root, 8, 8, fx.mem);
  std::vector<PageNumber> walked;
  while (auto item = it.next()) {
    ASSERT_TRUE(item->has_value());
    walked.push_back(**item);
  }
  EXPECT_EQ(walked, expected);

  // A branch whose two children are the same leaf.
  PageNumber leaf;
  PageNumber branch;
  {
    LeafBuilder lb(*fx.mem, *fx.allocated, 1, 8, 8);
    const ByteString k = be64(1);
    lb.push(as_bytes(k), as_bytes(k));
    leaf = lb.build()->get_page_number();
    BranchBuilder bb(*fx.mem, *fx.allocated, 2, 8);
    bb.push_child(leaf, 0);
    bb.push_key(as_bytes(k));
    bb.push_child(leaf, 0);
    branch = bb.build()->get_page_number();
  }
  auto twice = *AllPageNumbersBtreeIter::create(branch, 8, 8, fx.mem);
  EXPECT_EQ(twice.next()->value(), branch);
  EXPECT_EQ(twice.next()->value(), leaf);
  auto error = twice.next();
  ASSERT_TRUE(error.has_value() && !error->has_value());
  EXPECT_NE(error->error().to_string().find("reached twice"), std::string::npos);
  EXPECT_FALSE(twice.next().has_value());
}

}  // namespace
}  // namespace oskel::testing

// Page formats, accessors, checksums, builders and in-place edits, on bytes
// laid down by hand and on pages of a real page store.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oskel/tree_store/page_builders.hpp"
#include "oskel/tree_store/page_checksum.hpp"
#include "oskel/tree_store/page_mutators.hpp"
#include "oskel/tree_store/page_store/xxh3.hpp"
#include "tree_fixture.hpp"

namespace oskel::testing {
namespace {

// Leaf of ("a", "1") and ("c", "22"), both widths variable.
const ByteString LEAF_AC = {0x01, 0x00, 0x02, 0x00,                          // leaf, 2 pairs
                            0x15, 0x00, 0x00, 0x00, 0x16, 0x00, 0x00, 0x00,  // key ends 21, 22
                            0x17, 0x00, 0x00, 0x00, 0x19, 0x00, 0x00, 0x00,  // value ends 23, 25
                            'a',  'c',  '1',  '2',  '2'};

// Lays a leaf out in plain memory without a page store. The builder is given the total key length
// up front, and finish comes after the last pair. Pairs must already be in key order, since they
// are written as given.
ByteString raw_leaf(std::size_t size, const std::vector<std::pair<std::string, std::string>>& pairs,
                    std::optional<std::size_t> kw = std::nullopt, std::optional<std::size_t> vw = std::nullopt) {
  // The filler makes bytes the builder never touches recognizable, which the format test relies
  // on.
  ByteString out(size, 0xEE);
  std::size_t key_bytes = 0;
  for (const auto& [k, v] : pairs) key_bytes += k.size();
  RawLeafBuilder raw(out, pairs.size(), kw, vw, key_bytes);
  for (const auto& [k, v] : pairs) raw.append(as_bytes(k), as_bytes(v));
  raw.finish();
  return out;
}

// Two pairs with variable widths need 4 + 2 * 4 + 2 * 4 = 20 bytes before the first key. The keys
// fill bytes 20 and 21, and the values bytes 22 to 24.
TEST(LeafFormat, WritesTheDocumentedBytes) {
  ByteString page = raw_leaf(64, {{"a", "1"}, {"c", "22"}});
  EXPECT_EQ(page[1], 0xEE);  // the unused byte is not written
  EXPECT_EQ(page[25], 0xEE);
  // The builder leaves byte 1 alone, so it is set to the value in LEAF_AC before the bytes, and
  // later the hash, are compared.
  page[1] = 0;
  EXPECT_EQ(ByteString(page.begin(), page.begin() + 25), LEAF_AC);
  const LeafAccessor leaf(page, std::nullopt, std::nullopt);
  EXPECT_EQ(leaf.total_length(), 25u);
  // An index equal to the number of pairs is allowed here and gives the end of the last value.
  EXPECT_EQ(leaf.offset_of_value(2), 25u);
  EXPECT_EQ(leaf.offset_of_first_value(), 22u);
  // Counts key and value bytes only, 2 + 3 = 5, and leaves out the header and the tables of ends.
  EXPECT_EQ(leaf.length_of_pairs(0, 2), 25u - 20u);
  EXPECT_EQ(to_str(leaf.entry(1)->second), "22");
  EXPECT_FALSE(leaf.entry(2).has_value());
  EXPECT_EQ(to_str(leaf.last_entry()->first), "c");
  EXPECT_EQ(to_str(leaf.last_entry()->second), "22");

  // The checksum covers [0, used length): later bytes do not count, byte 1 does.
  const PageNumber where(0, 5, 0);
  // The sum equals the plain hash of the 25 bytes with seed 0, so the page number does not enter
  // into it.
  const u128 sum = *leaf_checksum(where, page, std::nullopt, std::nullopt);
  EXPECT_EQ(sum, page_store::hash128_with_seed(Bytes(LEAF_AC), 0));
  ByteString tail_changed = page;
  tail_changed[40] ^= 0xFF;
  EXPECT_EQ(*leaf_checksum(where, tail_changed, std::nullopt, std::nullopt), sum);
  ByteString unused_changed = page;
  unused_changed[1] = 7;
  EXPECT_NE(*leaf_checksum(where, unused_changed, std::nullopt, std::nullopt), sum);
}

TEST(LeafFormat, PositionsAndWidths) {
  const LeafAccessor leaf(LEAF_AC, std::nullopt, std::nullopt);
  struct Case {
    std::string query;
    std::size_t index;
    bool found;
  };
  // For an absent key the index is the place where it would be inserted, from 0 up to the number
  // of pairs: "b" belongs between "a" and "c" at 1, and "z" after both at 2.
  for (const Case& c : {Case{"b", 1, false}, Case{"a", 0, true}, Case{"z", 2, false}, Case{"", 0, false}}) {
    const auto p = leaf.position(as_bytes(c.query), compare_bytes);
    EXPECT_EQ(p->index, c.index) << c.query;
    EXPECT_EQ(p->found, c.found) << c.query;
  }
  // Fixed 8-byte keys, variable values: value ends at byte 4, keys at 4 + 4n.
  const ByteString fixed = raw_leaf(64, {{"aaaaaaaa", "xy"}, {"bbbbbbbb", "z"}}, 8, std::nullopt);
  // The two value ends take bytes 4 to 11 and the keys bytes 12 to 27, so "xy" starts at 28 and
  // ends at 30. Fixed-width keys need no table of ends.
  EXPECT_EQ(page_store::get_u32(fixed.data() + 4), 4u + 8 + 16 + 2);
  EXPECT_EQ(std::string(fixed.begin() + 12, fixed.begin() + 20), "aaaaaaaa");
  // A zero-width value type: the used length ends with the last key.
  const ByteString empty_values = raw_leaf(64, {{"k1", ""}, {"k22", ""}}, std::nullopt, 0);
  // Only the key ends are stored: 4 + 2 * 4 + 5 key bytes = 17.
  EXPECT_EQ(LeafAccessor(empty_values, std::nullopt, 0).total_length(), 4u + 8 + 5);
}

TEST(BranchFormat, ChildSelection) {
  TreeFixture fx(4096, TreeLayout{8, 8, compare_bytes});
  BranchBuilder b(*fx.mem, *fx.allocated, 3, 8);
  const ByteString k10 = be64(10), k20 = be64(20);
  // Children and keys alternate, beginning and ending with a child. The page numbers are made up,
  // which is fine because this test reads only the branch and never follows a child.
  b.push_child(PageNumber(0, 1, 0), 11);
  b.push_key(as_bytes(k10));
  b.push_child(PageNumber(0, 2, 0), 22);
  b.push_key(as_bytes(k20));
  b.push_child(PageNumber(0, 3, 1), 33);
  auto page = b.build();
  ASSERT_TRUE(page.has_value());
  const BranchAccessor branch(page->memory(), 8);
  // A query equal to a separator goes to the child on its left, so 10 selects child 0 and 20
  // selects child 1. A separator is thus an inclusive upper bound for the child before it.
  for (const auto& [q, child] : std::vector<std::pair<int, std::size_t>>{{5, 0}, {10, 0}, {15, 1}, {20, 1}, {25, 2}}) {
    EXPECT_EQ(branch.child_for_key(as_bytes(be64(q)), compare_bytes)->index, child) << q;
  }
  EXPECT_EQ(branch.child_page(2), PageNumber(0, 3, 1));
  EXPECT_EQ(branch.child_checksum(1), u128{22});
  // Two keys make three children, so index 3 is the first one past the end.
  EXPECT_FALSE(branch.child_page(3).has_value());
  // Each key after the first child adds its own 8 bytes and 24 for the child that follows: 32 + 2
  // * 32 = 96.
  EXPECT_EQ(branch.total_length(), 32u + 2 * (24 + 8));
}

TEST(PageChecksum, DamagedPagesNameTheirFault) {
  // This number appears as r0.5/0 in the messages below, which are compared word for word.
  const PageNumber p(0, 5, 0);
  auto text = [&](auto result) { return result.error().to_string(); };
  ByteString zero(64, 0);
  zero[0] = LEAF;
  EXPECT_EQ(text(leaf_checksum(p, zero, std::nullopt, std::nullopt)),
            "DB corrupted: Leaf page r0.5/0 corrupted. Number of pairs is zero");
  ByteString many = zero;
  // The pair count is stored in bytes 2 and 3 with the low byte first: 0x03E8 is 1000. The table
  // of ends would run far past byte 64, so the lookup for the last pair fails before any content
  // is read.
  many[2] = 0xE8;
  many[3] = 0x03;  // 1000 pairs in 64 bytes
  EXPECT_EQ(text(leaf_checksum(p, many, std::nullopt, std::nullopt)),
            "DB corrupted: Leaf page r0.5/0 corrupted. Couldn't find offset for pair 999");
  ByteString beyond = LEAF_AC;
  // Byte 16 starts the end offset of the second value, and 0x1388 is 5000. The data is LEAF_AC
  // itself without padding, hence the 25 in the message.
  beyond[16] = 0x88;
  beyond[17] = 0x13;  // last value ends at 5000
  EXPECT_EQ(text(leaf_checksum(p, beyond, std::nullopt, std::nullopt)),
            "DB corrupted: Leaf page r0.5/0 corrupted. Last offset 5000 beyond end of data 25");
  ByteString branch(64, 0);
  branch[0] = BRANCH;
  EXPECT_EQ(text(branch_checksum(p, branch, std::nullopt)),
            "DB corrupted: Branch page r0.5/0 corrupted. Number of keys is zero");
  // Three keys need at least 32 + 3 * 24 = 104 bytes before any key content, more than the page
  // has.
  branch[2] = 3;
  EXPECT_EQ(text(branch_checksum(p, branch, std::nullopt)),
            "DB corrupted: Branch page r0.5/0 corrupted. Can't find offset for key 2");
  branch[2] = 1;
  // With a fixed width the end follows from the count alone: 32 + 24 + 100 = 156. No stored offset
  // is needed to find the fault.
  EXPECT_EQ(text(branch_checksum(p, branch, 100)),
            "DB corrupted: Branch page r0.5/0 corrupted. Last offset 156 beyond end of data 64");
}

TEST(PageBuilders, SplitRules) {
  TreeFixture fx(512);
  // Division of a leaf: 10,10,10,10 -> 2; 100,1,1,1 -> 1; 1,1,1,100 -> 3; two pairs -> 1.
  struct Case {
    // Sizes count key and value together. Keys are one byte long, so each value is made one byte
    // shorter than its size.
    std::vector<std::size_t> sizes;
    std::size_t left;
  };
  for (const Case& c : {Case{{10, 10, 10, 10}, 2}, Case{{100, 1, 1, 1}, 1}, Case{{1, 1, 1, 100}, 3}, Case{{300, 300}, 1}}) {
    std::vector<std::string> keys, values;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      keys.push_back(std::string(1, static_cast<char>('a' + i)));
      values.push_back(std::string(c.sizes[i] - 1, 'v'));
    }
    LeafBuilder b(*fx.mem, *fx.allocated, keys.size(), std::nullopt, std::nullopt);
    for (std::size_t i = 0; i < keys.size(); ++i) b.push(as_bytes(keys[i]), as_bytes(values[i]));
    // build_split divides whatever was pushed, even pairs that would fit on one page. The expected
    // counts agree with filling the left side until it holds half of the bytes while keeping at
    // least one pair for the right.
    auto split = b.build_split();
    ASSERT_TRUE(split.has_value());
    EXPECT_EQ(LeafAccessor(split->left.memory(), std::nullopt, std::nullopt).num_pairs(), c.left);
    // The split key is the last key of the left leaf, which fits the branch rule that an equal key
    // goes left.
    EXPECT_EQ(to_str(split->split_key), keys[c.left - 1]);
  }
  // The size test is strict: exactly a page stays whole.
  LeafBuilder exact(*fx.mem, *fx.allocated, 2, std::nullopt, std::nullopt);
  const std::string k1 = "a", k2 = "b", v1(240, 'x');
  // The header, four end offsets, two keys and v1 leave 250 bytes for v2, which brings the leaf to
  // exactly 512. The extra "z" below makes it 513.
  const std::string v2(512 - 4 - 16 - 2 - 240, 'y');
  exact.push(as_bytes(k1), as_bytes(v1));
  exact.push(as_bytes(k2), as_bytes(v2));
  EXPECT_EQ(exact.required_bytes(), 512u);
  EXPECT_FALSE(exact.should_split());
  const std::string v2_more = v2 + "z";
  LeafBuilder over(*fx.mem, *fx.allocated, 2, std::nullopt, std::nullopt);
  over.push(as_bytes(k1), as_bytes(v1));
  over.push(as_bytes(k2), as_bytes(v2_more));
  EXPECT_TRUE(over.should_split());
  // One pair larger than a page is never split: it gets a page of higher order.
  const std::string huge(3000, 'h');
  LeafBuilder one(*fx.mem, *fx.allocated, 1, std::nullopt, std::nullopt);
  one.push(as_bytes(k1), as_bytes(huge));
  EXPECT_FALSE(one.should_split());
  auto page = one.build();
  ASSERT_TRUE(page.has_value());
  // The leaf needs 4 + 8 + 1 + 3000 = 3013 bytes. Order 2 gives 512 * 4 = 2048, too little, and
  // order 3 gives 4096.
  EXPECT_EQ(page->get_page_number().page_order, 3);

  // Branch split of k keys: k/2 left, k - k/2 - 1 right, key k/2 goes up.
  for (const std::size_t k : {3u, 4u, 7u}) {
    BranchBuilder b(*fx.mem, *fx.allocated, k + 1, 8);
    std::vector<ByteString> keys;
    for (std::size_t i = 0; i < k; ++i) keys.push_back(be64(i));
    b.push_child(PageNumber(0, 100, 0), 1);
    for (std::size_t i = 0; i < k; ++i) {
      b.push_key(as_bytes(keys[i]));
      b.push_child(PageNumber(0, static_cast<std::uint32_t>(101 + i), 0), 1);
    }
    auto split = b.build_split();
    ASSERT_TRUE(split.has_value());
    // For 4 keys the left page keeps keys 0 and 1, key 2 goes up and the right page keeps key 3.
    // The key that goes up is in neither half, while all 5 children are kept, 3 on the left and 2
    // on the right.
    EXPECT_EQ(BranchAccessor(split->left.memory(), 8).num_keys(), k / 2);
    EXPECT_EQ(BranchAccessor(split->right.memory(), 8).num_keys(), k - k / 2 - 1);
    EXPECT_EQ(to_vec(split->split_key), keys[k / 2]);
  }
}

TEST(PageBuilders, NeverMoreThanAPageCanCount) {
  // Zero-width values and one-byte keys: a 65536-byte page could hold 13,000
  // pairs by size, but no page may count more than 65,535; 70,000 pairs of
  // two-byte keys must split by count even where the bytes would fit.
  TreeFixture fx(65536);
  std::vector<ByteString> keys;
  // The number is written high byte first, so the keys ascend in byte order. The third byte keeps
  // them distinct beyond 65,535.
  for (std::uint32_t i = 0; i < 70000; ++i) keys.push_back({static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)});
  LeafBuilder b(*fx.mem, *fx.allocated, keys.size(), 3, 0);
  for (const auto& k : keys) b.push(as_bytes(k), Bytes());
  EXPECT_TRUE(b.should_split());
  auto split = b.build_split();
  ASSERT_TRUE(split.has_value());
  // An even division puts 35,000 pairs on each side, below the limit. Both sides are checked,
  // since an uneven one could still leave too many on either.
  EXPECT_LE(LeafAccessor(split->left.memory(), 3, 0).num_pairs(), MAX_PAGE_ENTRIES);
  EXPECT_LE(LeafAccessor(split->right.memory(), 3, 0).num_pairs(), MAX_PAGE_ENTRIES);
}

// Gives the reference bytes for the mutator tests. Only the used length is copied, because what
// lies behind it on a page is not part of the leaf.
ByteString built_leaf(TreeFixture& fx, const std::vector<std::pair<std::string, std::string>>& pairs,
                      std::optional<std::size_t> kw, std::optional<std::size_t> vw) {
  LeafBuilder b(*fx.mem, *fx.allocated, pairs.size(), kw, vw);
  for (const auto& [k, v] : pairs) b.push(as_bytes(k), as_bytes(v));
  auto page = b.build();
  const LeafAccessor leaf(page->memory(), kw, vw);
  return ByteString(page->memory().begin(), page->memory().begin() + *leaf.total_length());
}

// Runs over the four combinations of fixed and variable widths, because each one stores a
// different set of end tables that an edit has to shift and correct.
TEST(LeafMutator, EditsGiveTheBytesOfAFreshBuild) {
  for (const auto& [kw, vw] : std::vector<std::pair<std::optional<std::size_t>, std::optional<std::size_t>>>{
           {std::nullopt, std::nullopt}, {2, std::nullopt}, {std::nullopt, 3}, {2, 3}}) {
    TreeFixture fx(4096);
    // A fixed width overrides the requested length, so the same calls suit every combination:
    // key('d', 3) is "ddd" with variable keys and "dd" with width 2.
    auto key = [&](char c, std::size_t n) { return kw ? std::string(*kw, c) : std::string(n, c); };
    auto val = [&](char c, std::size_t n) { return vw ? std::string(*vw, c) : std::string(n, c); };
    const std::vector<std::pair<std::string, std::string>> full{
        {key('b', 1), val('1', 4)}, {key('d', 3), val('2', 1)}, {key('f', 2), val('3', 6)}};
    // Dropping each pair in turn makes the edit happen at the front, in the middle and at the end
    // of the leaf.
    for (std::size_t drop = 0; drop < full.size(); ++drop) {
      auto without = full;
      without.erase(without.begin() + static_cast<std::ptrdiff_t>(drop));
      // Insert the dropped pair back in place.
      LeafBuilder b(*fx.mem, *fx.allocated, 2, kw, vw);
      for (const auto& [k, v] : without) b.push(as_bytes(k), as_bytes(v));
      auto page = b.build();
      // The index is the position in key order, and false means a new pair. With variable widths,
      // putting back the first pair adds two table entries, one key byte and four value bytes, so
      // the leaf grows from 32 to 45 bytes.
      LeafMutator(*page, kw, vw).insert(drop, false, as_bytes(full[drop].first), as_bytes(full[drop].second));
      const LeafAccessor after(page->memory(), kw, vw);
      EXPECT_EQ(ByteString(page->memory().begin(), page->memory().begin() + *after.total_length()),
                built_leaf(fx, full, kw, vw));
      // And remove it again.
      LeafMutator(*page, kw, vw).remove(drop);
      // A new accessor is made after each edit, so that the count and length are read from the
      // page as it is now.
      const LeafAccessor removed(page->memory(), kw, vw);
      EXPECT_EQ(ByteString(page->memory().begin(), page->memory().begin() + *removed.total_length()),
                built_leaf(fx, without, kw, vw));
    }
    // Overwrite pair 1 with a shorter and with a longer value.
    for (const auto& v : {val('x', 0), val('y', 9)}) {
      LeafBuilder b(*fx.mem, *fx.allocated, 3, kw, vw);
      for (const auto& [k, old] : full) b.push(as_bytes(k), as_bytes(old));
      auto page = b.build();
      // True replaces the value of the existing pair at index 1. With variable widths the 45-byte
      // leaf becomes 44 bytes for the empty value and 53 for nine bytes; with width 3 both values
      // keep the old length.
      LeafMutator(*page, kw, vw).insert(1, true, as_bytes(full[1].first), as_bytes(v));
      auto expected = full;
      expected[1].second = v;
      const LeafAccessor after(page->memory(), kw, vw);
      EXPECT_EQ(ByteString(page->memory().begin(), page->memory().begin() + *after.total_length()),
                built_leaf(fx, expected, kw, vw));
    }
  }
}

TEST(LeafMutator, FitTest) {
  TreeFixture fx(512);
  // A leaf on a page of order 1 takes new pairs only at its end.
  const std::string big(600, 'b');
  const std::string a = "a", c = "c", z = "z", small = "s", same = "t";
  PageNumber number;
  {
    // The pairs need 4 + 16 + 2 + 601 = 623 bytes, which takes a page of 1024. Only the page
    // number leaves this block, so the builder and its page handle are gone before the page is
    // fetched again.
    LeafBuilder b(*fx.mem, *fx.allocated, 2, std::nullopt, std::nullopt);
    b.push(as_bytes(a), as_bytes(small));
    b.push(as_bytes(c), as_bytes(big));
    number = b.build()->get_page_number();
  }
  ASSERT_EQ(number.page_order, 1);
  const auto page = *fx.mem->get_page(number);
  // Position 2 is the end of the leaf, and 623 + 8 + 2 = 633 bytes fit in 1024.
  EXPECT_TRUE(LeafMutator::sufficient_insert_inplace_space(page, 2, false, std::nullopt, std::nullopt, as_bytes(z),
                                                           as_bytes(small)));
  // The same number of bytes is refused at position 1, so it is the position that decides here and
  // not the space.
  EXPECT_FALSE(LeafMutator::sufficient_insert_inplace_space(page, 1, false, std::nullopt, std::nullopt, as_bytes(c),
                                                            as_bytes(small)));
  // An overwrite is not held to the end of the leaf: one byte replaces one byte and nothing moves.
  EXPECT_TRUE(LeafMutator::sufficient_insert_inplace_space(page, 0, true, std::nullopt, std::nullopt, as_bytes(a),
                                                           as_bytes(same)));
  // The position is allowed, but 623 + 8 + 1 + 1024 = 1656 bytes exceed the page.
  const std::string too_big(1024, 'x');
  EXPECT_FALSE(LeafMutator::sufficient_insert_inplace_space(page, 2, false, std::nullopt, std::nullopt, as_bytes(z),
                                                            as_bytes(too_big)));
}

}  // namespace
}  // namespace oskel::testing

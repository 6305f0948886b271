// Removal at the exact edges of its size rules, on hand-built trees of
// 4096-byte pages with keys and values of variable width: removal in place
// from half a page up, a leaf or branch merged below a third of a page, the
// lone oversized sibling that is never merged, and the shapes a branch takes
// after each kind of merge.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "oskel/tree_store/page_builders.hpp"
#include "tree_fixture.hpp"

namespace oskel::testing {
namespace {

constexpr std::size_t PAGE = 4096;

using Pairs = std::vector<std::pair<std::string, std::string>>;

//! A page to build: a leaf (`pairs`) or a branch (`keys` between `children`).
struct Node {
  Pairs pairs;
  std::vector<std::string> keys;
  std::vector<Node> children;
};

Node leaf(Pairs pairs) { return Node{std::move(pairs), {}, {}}; }
Node branch(std::vector<std::string> keys, std::vector<Node> children) {
  return Node{{}, std::move(keys), std::move(children)};
}

//! A leaf of `keep` (each with a one-byte value, the first one's value
//! padded) and `removed` ("x"), sized so that without `removed` it needs
//! exactly `required` bytes: 4 + 8 per pair + the pairs' bytes.
Node sized_leaf(std::vector<std::string> keep, const std::string& removed, std::size_t required) {
  std::size_t fixed = 4 + 8 * keep.size();
  for (const auto& k : keep) fixed += k.size();
  EXPECT_GT(required, fixed);
  Pairs pairs;
  for (std::size_t i = 0; i < keep.size(); ++i) {
    pairs.emplace_back(keep[i], i == 0 ? std::string(required - fixed - (keep.size() - 1), 'p') : "v");
  }
  pairs.emplace_back(removed, "x");
  std::sort(pairs.begin(), pairs.end());
  return leaf(std::move(pairs));
}

std::size_t pair_count(const Node& node) {
  std::size_t n = node.pairs.size();
  for (const auto& c : node.children) n += pair_count(c);
  return n;
}

PageNumber build(TreeFixture& fx, const Node& node) {
  if (node.children.empty()) {
    LeafBuilder builder(*fx.mem, *fx.allocated, node.pairs.size(), std::nullopt, std::nullopt);
    for (const auto& [k, v] : node.pairs) builder.push(as_bytes(k), as_bytes(v));
    return builder.build()->get_page_number();
  }
  std::vector<PageNumber> children;
  for (const auto& c : node.children) children.push_back(build(fx, c));
  BranchBuilder builder(*fx.mem, *fx.allocated, children.size(), std::nullopt);
  for (std::size_t i = 0; i < children.size(); ++i) {
    builder.push_child(children[i], DEFERRED_CHECKSUM);
    if (i < node.keys.size()) builder.push_key(as_bytes(node.keys[i]));
  }
  return builder.build()->get_page_number();
}

//! Puts the hand-built tree into the fixture's tree; committed unless the
//! pages are to stay the running transaction's own.
void plant(TreeFixture& fx, const Node& root, bool commit) {
  const PageNumber page = build(fx, root);
  fx.tree = BtreeMut(BtreeHeader{page, DEFERRED_CHECKSUM, pair_count(root)}, nullptr, fx.mem, fx.freed,
                     fx.allocated, TreeLayout{});
  if (commit) fx.commit();
}

struct BranchView {
  std::vector<PageNumber> children;
  std::vector<std::string> keys;
};

//! The root's children and keys; empty when the root is a leaf.
BranchView root_view(TreeFixture& fx) {
  BranchView out;
  const auto page = *fx.mem->get_page(fx.tree.get_root()->root);
  if (page.memory()[0] != BRANCH) return out;
  const BranchAccessor b(page.memory(), std::nullopt);
  for (std::size_t i = 0; i <= b.num_keys(); ++i) out.children.push_back(*b.child_page(i));
  for (std::size_t i = 0; i < b.num_keys(); ++i) out.keys.push_back(to_str(*b.key(i)));
  return out;
}

//! Removes `key`, checks its value and the whole tree, and answers the tree's pairs.
std::map<ByteString, ByteString> remove_and_check(TreeFixture& fx, const std::string& key, const std::string& label) {
  auto removed = fx.tree.remove(as_bytes(key));
  EXPECT_TRUE(removed.has_value() && removed->has_value()) << label;
  if (removed && *removed) {
    EXPECT_EQ(to_str((**removed).bytes()), "x") << label;
  }
  return check_tree(*fx.mem, fx.tree.get_root(), fx.tree.layout()).pairs;
}

TEST(BtreeDeleteThresholds, LeafRemovalInPlaceFromHalfAPage) {
  // A removal that edits a leaf in place one byte too early (or too late)
  // either leaves a leaf under half a page that later merges wrongly, or
  // copies a page that could have been edited.
  struct Case {
    std::size_t required;
    bool owned;
    bool in_place;
  };
  const std::vector<Case> cases{
      {2100, true, true},    // 4 + 72 + 2024 remaining bytes
      {2048, true, true},    // exactly half a page still goes in place
      {2047, true, false},   // one byte under: rebuilt, the old page freed at once
      {4000, false, false},  // a committed leaf is never edited
  };
  for (const Case& c : cases) {
    const std::string label = std::to_string(c.required) + (c.owned ? " owned" : " committed");
    TreeFixture fx(PAGE);
    std::vector<std::string> keep;
    for (char k = '1'; k <= '9'; ++k) keep.push_back(std::string("k") + k);
    plant(fx, sized_leaf(keep, "k0", c.required), !c.owned);
    const PageNumber before = fx.tree.get_root()->root;
    const auto pairs = remove_and_check(fx, "k0", label);
    EXPECT_EQ(pairs.size(), 9u) << label;
    EXPECT_EQ(fx.tree.get_root()->checksum, DEFERRED_CHECKSUM) << label;
    EXPECT_EQ(fx.tree.get_root()->root == before, c.in_place) << label;
    // An owned page is released at once; a committed one waits on the list.
    EXPECT_EQ(fx.freed->pages, c.owned ? std::vector<PageNumber>{} : std::vector<PageNumber>{before}) << label;
    EXPECT_EQ(fx.mem->uncommitted(before), c.in_place) << label;
  }
}

TEST(BtreeDeleteThresholds, LeafMergesBelowAThirdOfAPage) {
  // A leaf left at 1364 bytes (under a third) must merge with its sibling;
  // at 1365 it is only rebuilt. The first child merges with its right
  // neighbour, the last with its left one; with two children the merged
  // leaf becomes the root.
  struct Case {
    std::size_t required;
    bool first_child;
    bool merged;
  };
  const std::vector<Case> cases{
      {1364, true, true},
      {1365, true, false},
      {1364, false, true},
      {1365, false, false},
  };
  for (const Case& c : cases) {
    const std::string label = std::to_string(c.required) + (c.first_child ? " first child" : " last child");
    TreeFixture fx(PAGE);
    const Node left = c.first_child ? sized_leaf({"b1", "b2", "b3"}, "b0", c.required)
                                    : leaf({{"b0", "v"}, {"b1", "v"}});
    const Node right = c.first_child ? leaf({{"d0", "v"}, {"d1", "v"}})
                                     : sized_leaf({"d1", "d2", "d3"}, "d0", c.required);
    plant(fx, branch({"c"}, {left, right}), true);
    const auto before = root_view(fx);
    const std::string victim = c.first_child ? "b0" : "d0";
    const auto pairs = remove_and_check(fx, victim, label);
    EXPECT_EQ(pairs.size(), 5u) << label;
    const auto after = root_view(fx);
    if (c.merged) {
      EXPECT_TRUE(after.children.empty()) << label << ": the merged leaf is the root";
      // Both old leaves and the old root wait on the freed list.
      EXPECT_EQ(fx.freed->pages.size(), 3u) << label;
    } else {
      ASSERT_EQ(after.children.size(), 2u) << label;
      EXPECT_EQ(after.keys, std::vector<std::string>{"c"}) << label;
      const std::size_t untouched = c.first_child ? 1 : 0;
      EXPECT_EQ(after.children[untouched], before.children[untouched]) << label;
      EXPECT_NE(after.children[1 - untouched], before.children[1 - untouched]) << label;
    }
  }
}

TEST(BtreeDeleteThresholds, LoneSiblingOfAtLeastAPageIsNeverMerged) {
  // A sibling holding one pair of a page or more would be copied into a
  // merged leaf as large as itself on every removal next to it; it stays
  // where it is and only the shrinking leaf is rebuilt. One byte shorter,
  // the sibling merges as usual (and the merged leaf splits).
  struct Case {
    std::size_t sibling_length;
    bool kept;
  };
  for (const Case c : {Case{PAGE, true}, Case{PAGE + 500, true}, Case{PAGE - 1, false}}) {
    const std::string label = "sibling of " + std::to_string(c.sibling_length);
    TreeFixture fx(PAGE);
    // One pair: 4 + 8 + "d0" + the value.
    const Node big = leaf({{"d0", std::string(c.sibling_length - 14, 'b')}});
    plant(fx, branch({"c"}, {sized_leaf({"b1", "b2"}, "b0", 1000), big}), true);
    const auto before = root_view(fx);
    const auto pairs = remove_and_check(fx, "b0", label);
    EXPECT_EQ(pairs.size(), 3u) << label;
    const auto after = root_view(fx);
    ASSERT_EQ(after.children.size(), 2u) << label;
    EXPECT_NE(after.children[0], before.children[0]) << label;
    EXPECT_EQ(after.children[1] == before.children[1], c.kept) << label;
    const auto& freed = fx.freed->pages;
    EXPECT_EQ(std::find(freed.begin(), freed.end(), before.children[1]) != freed.end(), !c.kept) << label;
  }
}

TEST(BtreeDeleteThresholds, BranchMergesBelowAThirdOfAPage) {
  // The first branch loses its first leaf (and key "a"): left with keys of
  // 638 + 638 (or 639) bytes its length is 32 + 28 * 2 + those, 1364 or
  // 1365. Under a third it merges with its sibling branch, and the merged
  // branch replaces the root; at a third it stays.
  for (const std::size_t second_key : {std::size_t{638}, std::size_t{639}}) {
    const bool merged = second_key == 638;
    const std::string label = "branch of " + std::to_string(32 + 56 + 638 + second_key);
    TreeFixture fx(PAGE);
    const std::string k1 = "b" + std::string(637, '-');
    const std::string k2 = "c" + std::string(second_key - 1, '-');
    const Node first = branch({"a", k1, k2}, {leaf({{"a", "x"}}), leaf({{"b", "v"}}), leaf({{"c", "v"}}),
                                              leaf({{"d", "v"}})});
    const Node second = branch({"e"}, {leaf({{"e", "v"}}), leaf({{"f", "v"}})});
    plant(fx, branch({"d"}, {first, second}), true);
    const auto pairs = remove_and_check(fx, "a", label);
    EXPECT_EQ(pairs.size(), 5u) << label;
    const auto after = root_view(fx);
    if (merged) {
      EXPECT_EQ(after.keys, (std::vector<std::string>{k1, k2, "d", "e"})) << label;
    } else {
      EXPECT_EQ(after.keys, std::vector<std::string>{"d"}) << label;
    }
  }
}

TEST(BtreeDeleteThresholds, BranchShapeAfterEachKindOfMerge) {
  // A branch with keys K0 K1 K2 over C0 .. C3 (the worked examples): which
  // children and keys survive a removal decides whether every key stays
  // reachable; an off-by-one here drops or duplicates a separator.
  struct Case {
    const char* name;
    std::string victim;
    std::vector<std::string> keys;      // "S": the split key
    std::vector<std::string> children;  // "Cn": old child n, unchanged; others are new pages
  };
  const std::vector<Case> cases{
      {"emptied leaf at C1", "f", {"c", "l"}, {"C0", "C2", "C3"}},
      {"emptied leaf at C3", "s", {"c", "h"}, {"C0", "C1", "C2"}},
      {"partial leaf at C0", "a", {"h", "l"}, {"M", "C2", "C3"}},
      {"partial leaf at C2", "i", {"c", "l"}, {"C0", "M", "C3"}},
      {"partial leaf at C2, merged leaf splits", "i", {"c", "S", "l"}, {"C0", "L", "R", "C3"}},
  };
  for (const Case& c : cases) {
    const bool split = c.children.size() == 4;
    TreeFixture fx(PAGE);
    // Separators c, h, l. C1 holds 4000 bytes when the merged leaf is to split.
    const Node c0 = sized_leaf({"b"}, "a", 100);
    const Node c1 = c.victim == "f" ? leaf({{"f", "x"}})
                    : split         ? leaf({{"d", std::string(4000, 'd')}, {"g", "v"}})
                                    : leaf({{"d", "v"}, {"g", "v"}});
    const Node c2 = sized_leaf({"j"}, "i", 100);
    const Node c3 = c.victim == "s" ? leaf({{"s", "x"}}) : leaf({{"m", "v"}, {"n", "v"}});
    plant(fx, branch({"c", "h", "l"}, {c0, c1, c2, c3}), true);
    const auto before = root_view(fx);
    remove_and_check(fx, c.victim, c.name);
    const auto after = root_view(fx);
    ASSERT_EQ(after.children.size(), c.children.size()) << c.name;
    std::vector<std::string> keys = c.keys;
    if (split) {
      // The split key is the left half's last key as it stood in C1.
      const auto left = *fx.mem->get_page(after.children[1]);
      keys[1] = to_str(LeafAccessor(left.memory(), std::nullopt, std::nullopt).last_entry()->first);
    }
    EXPECT_EQ(after.keys, keys) << c.name;
    for (std::size_t i = 0; i < c.children.size(); ++i) {
      const std::string& want = c.children[i];
      if (want[0] == 'C') {
        EXPECT_EQ(after.children[i], before.children[want[1] - '0']) << c.name << " child " << i;
      } else {
        EXPECT_TRUE(fx.mem->uncommitted(after.children[i])) << c.name << ": child " << i << " is new";
      }
    }
  }
}

}  // namespace
}  // namespace oskel::testing

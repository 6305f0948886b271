// Randomized model test: a write tree against std::map over many seeds, page
// sizes and key/value widths, with the tree checker run after every step and
// the page count checked after every commit (a leaked or doubly freed page
// shows up there).

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tree_fixture.hpp"

namespace oskel::testing {
namespace {

struct Widths {
  const char* name;
  std::optional<std::size_t> key;
  std::optional<std::size_t> value;
  std::size_t max_key;    // variable keys: 0..max_key bytes
  std::size_t max_value;  // variable values: 0..max_value bytes
};

struct ModelCase {
  std::size_t page_size;
  Widths widths;
  int seeds;
  int steps;
  std::size_t key_space;
  std::size_t min_depth;  //!< depth some seed must reach, so branches and merges are exercised
};

ByteString random_bytes(std::mt19937_64& rng, std::size_t len) {
  ByteString out(len);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

ByteString make_key(std::mt19937_64& rng, const Widths& w, std::size_t key_space) {
  const std::uint64_t id = rng() % key_space;
  if (w.key) {
    ByteString k = be64(id);
    k.resize(*w.key, 0);
    return k;
  }
  // Variable keys: a prefix of the id's bytes plus a length drawn from the id,
  // so equal ids give equal keys and the empty key occurs.
  std::mt19937_64 from_id(id);
  return random_bytes(from_id, from_id() % (w.max_key + 1));
}

ByteString make_value(std::mt19937_64& rng, const Widths& w, std::size_t page_size) {
  if (w.value) return random_bytes(rng, *w.value);
  // Now and then a value larger than a page.
  const std::size_t len = rng() % 50 == 0 ? page_size + rng() % page_size : rng() % (w.max_value + 1);
  return random_bytes(rng, len);
}

void check_scan(BtreeMut& tree, const std::map<ByteString, ByteString>& model, std::mt19937_64& rng,
                const Widths& w, std::size_t key_space) {
  KeyRange range;
  ByteString lower = make_key(rng, w, key_space);
  ByteString upper = make_key(rng, w, key_space);
  const int shape = static_cast<int>(rng() % 4);
  if (shape == 1 || shape == 3) range.lower = as_bytes(lower);
  if (shape == 2 || shape == 3) {
    range.upper = as_bytes(upper);
    range.upper_included = rng() % 2 == 0;
  }
  std::vector<std::pair<ByteString, ByteString>> expected;
  for (const auto& [k, v] : model) {
    if (range.lower && compare_bytes(as_bytes(k), *range.lower) < 0) continue;
    if (range.upper) {
      const auto c = compare_bytes(as_bytes(k), *range.upper);
      if (c > 0 || (c == 0 && !range.upper_included)) continue;
    }
    expected.emplace_back(k, v);
  }
  auto it = tree.range(range);
  ASSERT_TRUE(it.has_value()) << it.error().to_string();
  // Mix steps from both ends; the two halves must meet exactly.
  std::vector<std::pair<ByteString, ByteString>> front;
  std::vector<std::pair<ByteString, ByteString>> back;
  while (true) {
    const bool forward = rng() % 3 != 0;
    auto item = forward ? it->next() : it->next_back();
    if (!item) break;
    ASSERT_TRUE(item->has_value()) << (*item).error().to_string();
    (forward ? front : back).emplace_back(to_vec((*item)->key_bytes()), to_vec((*item)->value_bytes()));
  }
  EXPECT_FALSE(it->next().has_value());
  EXPECT_FALSE(it->next_back().has_value());
  front.insert(front.end(), back.rbegin(), back.rend());
  ASSERT_EQ(front, expected);
}

void run_model(const ModelCase& c, std::uint64_t seed, std::size_t& max_depth) {
  SCOPED_TRACE("page " + std::to_string(c.page_size) + " " + c.widths.name + " seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  TreeFixture fx(c.page_size, TreeLayout{c.widths.key, c.widths.value, compare_bytes});
  std::map<ByteString, ByteString> model;
  for (int step = 0; step < c.steps; ++step) {
    const auto op = rng() % 100;
    if (op < 55) {
      ByteString key = make_key(rng, c.widths, c.key_space);
      ByteString value = make_value(rng, c.widths, c.page_size);
      // Sometimes hold a guard on the old value across the change: it must
      // keep reading the old bytes.
      std::optional<AccessGuard> held;
      if (rng() % 8 == 0) held = *fx.tree.get(as_bytes(key));
      auto old = fx.tree.insert(as_bytes(key), as_bytes(value));
      ASSERT_TRUE(old.has_value()) << old.error().to_string();
      const auto found = model.find(key);
      ASSERT_EQ(old->has_value(), found != model.end());
      if (found != model.end()) {
        ASSERT_EQ(to_vec((*old)->bytes()), found->second);
        if (held) {
          ASSERT_EQ(to_vec(held->bytes()), found->second);
        }
      }
      model[key] = value;
    } else if (op < 85) {
      ByteString key = make_key(rng, c.widths, c.key_space);
      std::optional<BtreeRangeIter> open_scan;
      if (rng() % 8 == 0) open_scan.emplace(*fx.tree.range(KeyRange::all()));
      auto removed = fx.tree.remove(as_bytes(key));
      ASSERT_TRUE(removed.has_value()) << removed.error().to_string();
      const auto found = model.find(key);
      ASSERT_EQ(removed->has_value(), found != model.end());
      if (found != model.end()) {
        ASSERT_EQ(to_vec((*removed)->bytes()), found->second);
        model.erase(found);
      }
    } else if (op < 93) {
      check_scan(fx.tree, model, rng, c.widths, c.key_space);
    } else if (op < 97) {
      ByteString key = make_key(rng, c.widths, c.key_space);
      auto got = fx.tree.get(as_bytes(key));
      ASSERT_TRUE(got.has_value());
      const auto found = model.find(key);
      ASSERT_EQ(got->has_value(), found != model.end());
      if (found != model.end()) {
        ASSERT_EQ(to_vec((*got)->bytes()), found->second);
      }
    } else {
      fx.commit();
      const TreeShape shape = check_tree(*fx.mem, fx.tree.get_root(), fx.tree.layout());
      ASSERT_EQ(*fx.mem->count_allocated_pages(), fx.baseline_pages + shape.base_pages) << "pages leaked or lost";
    }
    const TreeShape shape = check_tree(*fx.mem, fx.tree.get_root(), fx.tree.layout());
    max_depth = std::max(max_depth, shape.depth);
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "after step " << step;
      return;
    }
    EXPECT_EQ(shape.pairs, model);
    if (shape.pairs != model) return;
  }
  // Empty the tree: no root is left, and after a commit no page either.
  for (auto it = model.begin(); it != model.end(); it = model.erase(it)) {
    auto removed = fx.tree.remove(as_bytes(it->first));
    ASSERT_TRUE(removed.has_value() && removed->has_value());
  }
  EXPECT_FALSE(fx.tree.get_root().has_value());
  fx.commit();
  EXPECT_EQ(*fx.mem->count_allocated_pages(), fx.baseline_pages);
}

const Widths VAR_VAR{"var/var", std::nullopt, std::nullopt, 40, 300};
const Widths VAR_EMPTY{"var/empty", std::nullopt, 0, 60, 0};
const Widths FIXED_VAR{"u64/var", 8, std::nullopt, 0, 200};
const Widths FIXED_FIXED{"u64/16", 8, 16, 0, 0};
const Widths VAR_FIXED{"var/16", std::nullopt, 16, 24, 0};

class BtreeModel : public ::testing::TestWithParam<ModelCase> {};

TEST_P(BtreeModel, MatchesStdMapAfterEveryStep) {
  const ModelCase& c = GetParam();
  std::size_t deepest = 0;
#ifdef NDEBUG
  const int seeds = c.seeds;
#else
  // Unoptimised (sanitizer) builds run an eighth of the seeds, in bounded time.
  const int seeds = (c.seeds + 7) / 8;
#endif
  for (int seed = 0; seed < seeds; ++seed) {
    run_model(c, static_cast<std::uint64_t>(seed) * 7919 + c.page_size, deepest);
    if (HasFatalFailure() || HasFailure()) return;
  }
  // The cases are sized to reach branches (and on small pages several levels).
  if (seeds == c.seeds) {
    EXPECT_GE(deepest, c.min_depth);
  }
}

INSTANTIATE_TEST_SUITE_P(
    PagesAndWidths, BtreeModel,
    ::testing::Values(ModelCase{512, VAR_VAR, 300, 200, 150, 3}, ModelCase{512, VAR_EMPTY, 200, 200, 400, 3},
                      ModelCase{512, FIXED_VAR, 200, 200, 200, 3}, ModelCase{512, FIXED_FIXED, 60, 800, 3000, 3},
                      ModelCase{512, VAR_FIXED, 80, 500, 2000, 3}, ModelCase{4096, VAR_VAR, 150, 300, 300, 2},
                      ModelCase{4096, FIXED_FIXED, 60, 600, 2000, 2}, ModelCase{4096, VAR_EMPTY, 60, 600, 2000, 2},
                      ModelCase{65536, Widths{"var/var large", std::nullopt, std::nullopt, 200, 9000}, 25, 250, 200, 2},
                      ModelCase{65536, FIXED_FIXED, 10, 400, 20000, 1}));

}  // namespace
}  // namespace oskel::testing

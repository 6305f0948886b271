// What a JSON value tree holds, counted from the text before parsing it and
// from the tree after.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane-core/encoding/api.hpp"
#include "corvane-core/encoding/json_footprint.hpp"
#include "heap_held.hpp"

namespace corvane::core::encoding {
namespace {

std::string repeated(std::string_view item, std::size_t times) {
  std::string out = "[";
  for (std::size_t i = 0; i < times; ++i) {
    if (i) out += ',';
    out += item;
  }
  out += ']';
  return out;
}

TEST(JsonFootprint, CountsWhatTheTreeHoldsFromTheTextAndFromTheTree) {
  struct Case {
    const char* what;
    std::string text;
    double least_per_text_byte;  // how many times its text a tree holds at least
  };
  const Case cases[] = {
      {"empty arrays", repeated("[]", 100'000), 15},
      {"empty objects", repeated("{}", 100'000), 20},
      {"small numbers", repeated("0", 100'000), 7},
      {"short strings", repeated(R"("ab")", 100'000), 9},
      {"long strings", repeated('"' + std::string(1000, 'x') + '"', 1000), 0.9},
      {"members with long keys", "{" + [] {
         std::string members;
         for (int i = 0; i < 20'000; ++i) {
           if (i) members += ',';
           members += "\"key-number-" + std::to_string(i) + "-long-enough\":" + std::to_string(i);
         }
         return members;
       }() + "}", 3},
      {"nested", R"({"a":[1,{"b":[[],{}]},"text long enough to live apart"],"c":null})", 5},
      {"white space", std::string(100'000, ' ') + "0", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t from_text = parsed_json_footprint(c.text);
    auto parsed = core::encoding::parse_json(c.text);
    ASSERT_TRUE(parsed);
    const std::size_t from_tree = json_footprint(*parsed);
    EXPECT_GE(from_text, from_tree);
    EXPECT_LE(from_text, 2 * from_tree + 64);
    EXPECT_GE(static_cast<double>(from_tree), c.least_per_text_byte * static_cast<double>(c.text.size()));
    // Where the allocator counts its blocks, the count is what it holds,
    // within a quarter.
    if (from_tree > 1024 * 1024 && corvane::testing::kHeapCountsBlocks) {
      if (const auto held = corvane::testing::held_by([&] { return core::encoding::parse_json(c.text); })) {
        EXPECT_GE(static_cast<double>(from_text), 0.75 * static_cast<double>(*held));
        EXPECT_LE(static_cast<double>(from_tree), 1.25 * static_cast<double>(*held));
      }
    }
  }
}

TEST(JsonFootprint, TextThatDoesNotParseCountsUpToItsFault) {
  const std::string good = repeated("[]", 10'000);
  const std::string cut = good.substr(0, good.size() / 2);
  EXPECT_GT(parsed_json_footprint(cut), 0u);
  EXPECT_LT(parsed_json_footprint(cut), parsed_json_footprint(good));
  EXPECT_EQ(parsed_json_footprint("not json"), 0u);
  EXPECT_EQ(parsed_json_footprint(""), 0u);
}

}  // namespace
}  // namespace corvane::core::encoding

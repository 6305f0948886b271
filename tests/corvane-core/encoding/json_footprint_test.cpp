// What a JSON value tree holds, counted from the text before parsing it and
// from the tree after.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane-core/encoding/api.hpp"
#include "corvane-core/encoding/json_footprint.hpp"
#include "heap_held.hpp"
#include "heap_peak.hpp"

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

std::string escaped(std::size_t times) {
  std::string out = "\"";
  for (std::size_t i = 0; i < times; ++i) out += "\\u00e9\\n\\\"x";
  return out + "\"";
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
      {"long escaped strings", repeated(escaped(20'000), 10), 0.2},
      // Deeper than the count keeps its place for without allocating, with
      // values before and after the one each level nests.
      {"deep, values around each level", [] {
         std::string v = R"("innermost")";
         for (int level = 0; level < 48; ++level) {
           v = level % 2 == 0 ? "[0," + v + R"(,"after"])" : R"({"a":1,"n":)" + v + R"(,"z":null})";
         }
         return v;
       }(), 3},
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

// Parsing once built a whole second tree (the reader's neutral buffer)
// before the value, and an array's storage held its old and new blocks at
// once while it grew: the parse then held more than was counted and held
// for it. The count is the most held at any moment, the reader's own
// scratch string included, and close to it.
TEST(JsonFootprint, ParsingNeverHoldsMoreThanTheCount) {
  struct Case {
    const char* what;
    std::string text;
  };
  std::string members = "{";
  for (int i = 0; i < 20'000; ++i) members += (i ? ",\"" : "\"") + std::to_string(i) + "-a key long enough\":[]";
  members += "}";
  std::string deep;
  for (int i = 0; i < 127; ++i) deep += '[';
  for (int i = 0; i < 127; ++i) deep += ']';
  const Case cases[] = {
      {"nested empty lists", repeated("[]", 100'000)},
      {"a list just past a growth", repeated("1", 1025)},
      {"long lists of numbers", repeated("[" + repeated("7", 3000) + "]", 40)},
      {"a long string", '"' + std::string(1'000'000, 'x') + '"'},
      {"long strings with escapes", repeated(escaped(30'000), 4)},
      {"short escaped strings", repeated(R"("a\"b")", 50'000)},
      {"objects with many members", members},
      {"members given twice", R"({"a":[1,2,3],"a":{"b":"a text long enough to live apart"},"a":[]})"},
      {"deep nesting", deep},
      {"numbers beyond a float", repeated("1" + std::string(2000, '0') + "e-5000", 50)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t counted = parsed_json_footprint(c.text);
    ASSERT_TRUE(parse_json(c.text).has_value());
    const std::size_t peak = corvane::testing::peak_during([&] { return parse_json(c.text); });
    EXPECT_GE(counted, peak);
    EXPECT_LE(counted, 2 * peak + 256);
  }
  // Text that does not parse: what is built up to its fault.
  for (const std::string& text : {repeated("[]", 10'000).substr(0, 15'000), members.substr(0, members.size() / 2),
                                  repeated(escaped(1000), 3) + ",x"}) {
    const std::size_t peak = corvane::testing::peak_during([&] { return parse_json(text); });
    EXPECT_GE(parsed_json_footprint(text), peak);
  }
}

// The count itself holds one token at a time: its scratch does not grow
// with the text, however long its strings and escapes.
TEST(JsonFootprint, CountingHoldsABoundedScratch) {
  const std::string text = repeated(escaped(100'000), 10) + repeated("[]", 100'000);
  const std::size_t peak = corvane::testing::peak_during([&] { return parsed_json_footprint(text); });
  EXPECT_LE(peak, 4096u);
}

TEST(JsonFootprint, TextThatDoesNotParseCountsUpToItsFault) {
  const std::string good = repeated("[]", 10'000);
  const std::string cut = good.substr(0, good.size() / 2);
  EXPECT_GT(parsed_json_footprint(cut), 0u);
  EXPECT_LT(parsed_json_footprint(cut), parsed_json_footprint(good));
  // Nothing built but the error the parser answers.
  for (const char* text : {"not json", ""}) {
    EXPECT_GE(parsed_json_footprint(text), corvane::testing::peak_during([&] { return parse_json(text); }));
    EXPECT_LE(parsed_json_footprint(text), 512u);
  }
}

}  // namespace
}  // namespace corvane::core::encoding

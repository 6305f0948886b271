/*
 * Checks what comes back when a dehydration summary, or a single session operation, is read from
 * an already parsed JSON value: the fields on success, the exact error text on failure. Object
 * cases for the summary start from a small helper object, to which keys are added, removed or
 * spoiled. Positional arrays and values of the wrong type run through tables, where an empty
 * message means the value must read. Results are dereferenced only once they are known to hold a
 * value.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "round_trip.hpp"
#include "corvane-core/witness/dehydration_summary.hpp"

namespace corvane::core::witness {
namespace {

using nlohmann::json;
using testing::error_message;

// Built afresh on each call, so a test may edit its own object without affecting the others.
json required_summary() {
  return {{"source_ambrel", "morvish"},
          {"session_id", "s-1"},
          {"merkle_root", "sha256:root"},
          {"vertex_count", 12},
          {"agents", json::array({"did:a", "did:b"})}};
}

TEST(DehydrationSummary, ObjectWithOnlyTheRequiredKeysTakesDefaults) {
  auto got = read_dehydration_summary(required_summary());
  // The streamed text is evaluated only when the assertion fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(got) << got.error().to_string();
  // Members not assigned here keep their initial values, so the comparison below also ties the
  // reader's defaults to those of a newly made summary.
  DehydrationSummary expected;
  expected.source_ambrel = "morvish";
  expected.session_id = "s-1";
  expected.merkle_root = types::ContentHash("sha256:root");
  expected.vertex_count = 12;
  expected.agents = {agents::Did("did:a"), agents::Did("did:b")};
  EXPECT_EQ(*got, expected);
  // Pinned separately, because the equality above would still hold if the reader and the struct
  // shared the same wrong default.
  EXPECT_EQ(got->branch_count, 0u);
  EXPECT_FALSE(got->niche);
  EXPECT_FALSE(got->compression_ratio);
}

TEST(DehydrationSummary, FullObjectReadsEveryField) {
  json v = required_summary();
  v["branch_count"] = 3;
  // The nested witness uses the array form with just its agent, so its encoding must come from the
  // reader's default, "hex".
  v["witnesses"] = json::array({json::array({"did:w"})});
  // Timestamp and description are left out on purpose: they must read as 0 and as no value.
  v["operations"] = json::array({{{"op_type", "merge"}, {"content_hash", "sha256:c"}, {"agent", "did:a"}}});
  v["session_start"] = 5;
  v["dehydrated_at"] = 9;
  v["frontier"] = json::array({"sha256:f"});
  v["niche"] = "science";
  v["compression_ratio"] = 4;  // an integer is taken as a float
  auto got = read_dehydration_summary(v);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->branch_count, 3u);
  ASSERT_EQ(got->witnesses.size(), 1u);
  EXPECT_EQ(got->witnesses[0].agent, agents::Did("did:w"));
  EXPECT_EQ(got->witnesses[0].encoding, "hex");
  ASSERT_EQ(got->operations.size(), 1u);
  EXPECT_EQ(got->operations[0].timestamp, types::Timestamp(0));
  EXPECT_FALSE(got->operations[0].description);
  EXPECT_EQ(got->session_start, types::Timestamp(5));
  EXPECT_EQ(got->dehydrated_at, types::Timestamp(9));
  EXPECT_EQ(got->frontier, std::vector<types::ContentHash>{types::ContentHash("sha256:f")});
  EXPECT_EQ(got->niche, "science");
  EXPECT_EQ(got->compression_ratio, 4.0);
}

TEST(DehydrationSummary, ReaderMessages) {
  // When several keys are gone, the error names the first in field order, not the first erased:
  // without `vertex_count` and `agents` it is `vertex_count`.
  auto without = [](std::initializer_list<const char*> keys) {
    json v = required_summary();
    for (const char* k : keys) v.erase(k);
    return v;
  };
  json second_witness_without_agent = required_summary();
  second_witness_without_agent["witnesses"] = json::array({{{"agent", "did:w"}}, {{"kind", "marker"}}});
  json bad_frontier = required_summary();
  bad_frontier["frontier"] = json::array({"sha256:f", 7});
  // A default stands in for an absent key only; a null that is present is still read as a number
  // and refused.
  json null_count = required_summary();
  null_count["branch_count"] = nullptr;

  // The length in a short array's error is the zero-based index of the first absent element that
  // has no default. Four elements give 5, because index 4, the branch count, is defaulted; six
  // give 11, because the optional at index 11 must be present in an array, even as null.
  json thirteen = json::array({"m", "s", "r", 1, 0, json::array(), json::array(), json::array(), 0, 0,
                               json::array(), nullptr, nullptr});
  json fourteen = thirteen;
  fourteen.push_back(1);

  struct Case {
    json value;
    std::string message;  // empty: reads
  };
  const Case cases[] = {
      {without({"vertex_count", "agents"}), "missing field `vertex_count`"},
      {without({"source_ambrel", "session_id"}), "missing field `source_ambrel`"},
      {without({"agents"}), "missing field `agents`"},
      {second_witness_without_agent, "missing field `agent`"},
      {bad_frontier, "invalid type: integer `7`, expected a string"},
      {null_count, "invalid type: null, expected u64"},
      {json::array({"m", "s", "r", 1}), "invalid length 5, expected struct DehydrationSummary with 13 elements"},
      {json::array({"m", "s", "r", 1, 0, json::array()}),
       "invalid length 11, expected struct DehydrationSummary with 13 elements"},
      {thirteen, ""},
      {fourteen, "invalid length 14, expected fewer elements in array"},
      {"summary", R"(invalid type: string "summary", expected struct DehydrationSummary)"},
  };
  for (const auto& c : cases) {
    auto got = read_dehydration_summary(c.value);
    if (c.message.empty()) {
      EXPECT_TRUE(got) << c.value.dump() << ": " << got.error().to_string();
    } else {
      EXPECT_EQ(error_message(got), c.message) << c.value.dump();
      // EXPECT_EQ does not end the test, so this guard keeps error() from being called on a value
      // that read after all.
      if (!got) {
        EXPECT_FALSE(got.error().position()) << "value reads carry no position";
      }
    }
  }
}

TEST(SessionOperation, ObjectAndArrayForms) {
  struct Case {
    json value;
    std::string message;
  };
  // The description may be missing from an object but not from an array: three elements default
  // the timestamp at index 3 and then fail with length 4.
  const Case cases[] = {
      {{{"op_type", "t"}, {"content_hash", "h"}, {"agent", "did:a"}}, ""},
      {json::array({"t", "h", "did:a", 4, nullptr}), ""},
      {json::array({"t", "h", "did:a", 4, "why"}), ""},
      {json::array({"t", "h", "did:a"}), "invalid length 4, expected struct SessionOperation with 5 elements"},
      {json::array({"t", "h"}), "invalid length 2, expected struct SessionOperation with 5 elements"},
      {{{"agent", "did:a"}}, "missing field `op_type`"},
      {{{"op_type", "t"}, {"agent", "did:a"}}, "missing field `content_hash`"},
      {{{"op_type", "t"}, {"content_hash", "h"}}, "missing field `agent`"},
  };
  for (const auto& c : cases) {
    auto got = read_session_operation(c.value);
    if (c.message.empty()) {
      EXPECT_TRUE(got) << c.value.dump() << ": " << got.error().to_string();
    } else {
      EXPECT_EQ(error_message(got), c.message) << c.value.dump();
    }
  }
  // The table only checks that this form reads; here each position is matched to its field.
  auto described = read_session_operation(json::array({"t", "h", "did:a", 4, "why"}));
  ASSERT_TRUE(described);
  EXPECT_EQ(*described, (SessionOperation{"t", types::ContentHash("h"), agents::Did("did:a"), types::Timestamp(4), "why"}));
}

}  // namespace
}  // namespace corvane::core::witness

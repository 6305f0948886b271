/*
 * Checks three ledger records, LedgerCommitRef, DunmereAnchor and CompressionMeta, in their JSON
 * and compact forms. The first tests pin exact bytes and texts and show that no field has a
 * default. The others deal with the ratio of CompressionMeta, which must be finite: make() refuses
 * a bad one, and so do the JSON value and compact readers. Filling the struct directly skips that
 * check, and the tests use this to get bad records to write.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "corvane-core/types/compression_meta.hpp"
#include "corvane-core/types/dunmere_anchor.hpp"
#include "corvane-core/types/ledger_commit_ref.hpp"
#include "round_trip.hpp"

namespace corvane::core::types {
namespace {

using encoding::from_json_text;
using encoding::to_compact;
using encoding::to_json_text;
using testing::error_message;
using Bytes = encoding::compact::Bytes;

TEST(LedgerRecords, RoundTripsAndCompactLayout) {
  // 251 is chosen because it no longer fits the one-byte integer form.
  const LedgerCommitRef commit{SharedText("t"), ContentHash("h"), 251};
  // 65,536 is one more than 16 bits can hold, so this timestamp takes the four-byte form.
  const DunmereAnchor anchor{"t", ContentHash("h"), 7, Timestamp(65'536), true};
  const CompressionMeta compression{3, 1, 0.5, {BraidId("urn:braid:x")}};
  testing::expect_round_trip(commit);
  testing::expect_round_trip(anchor);
  testing::expect_round_trip(compression);
  testing::expect_round_trip(std::optional<DunmereAnchor>{}, "absent anchor");
  testing::expect_round_trip(std::optional<DunmereAnchor>{anchor}, "present anchor");

  // Small integers take one byte, like the string lengths here. 251 is written as the marker 0xFB
  // and then two bytes, low byte first: 0xFB, 0x00.
  EXPECT_EQ(to_compact(commit), (Bytes{1, 't', 1, 'h', 0xFB, 0xFB, 0x00}));
  // The leading 1 says that the optional is present; an absent one is a single 0. After the index
  // 7, the marker 0xFC announces four bytes, and 00 00 01 00 is 65,536 with the low byte first.
  EXPECT_EQ(to_compact(std::optional<DunmereAnchor>{anchor}),
            (Bytes{1, 1, 't', 1, 'h', 7, 0xFC, 0x00, 0x00, 0x01, 0x00, 1}));
  EXPECT_EQ(to_compact(std::optional<DunmereAnchor>{}), Bytes{0});
  // The ratio takes eight bytes, low byte first, and 0.5 ends in E0 3F. The list follows with its
  // count 1 and the text length 11.
  EXPECT_EQ(to_compact(compression),
            (Bytes{3, 1, 0, 0, 0, 0, 0, 0, 0xE0, 0x3F, 1, 11, 'u', 'r', 'n', ':', 'b', 'r', 'a', 'i', 'd', ':', 'x'}));

  EXPECT_EQ(to_json_text(anchor), R"({"tholk_id":"t","entry_hash":"h","index":7,"anchored_at":65536,"verified":true})");
  EXPECT_EQ(to_json_text(compression), R"({"vertex_count":3,"branch_count":1,"ratio":0.5,"summarizes":["urn:braid:x"]})");
  // The last byte stands for verified. A 2 is refused and not taken as true, so each record has
  // just one compact form for that field.
  EXPECT_EQ(error_message(encoding::from_compact<DunmereAnchor>(Bytes{1, 't', 1, 'h', 7, 0, 2})),
            "invalid u8 while decoding bool, expected 0 or 1, found 2");
}

TEST(LedgerRecords, EveryFieldIsRequired) {
  struct Case {
    std::string text;
    std::string message;
    // A plain function pointer lets one table hold cases for three record types. The lambdas below
    // convert to it only because they capture nothing.
    std::string (*read)(const std::string&);
  };
  auto commit = [](const std::string& t) { return error_message(from_json_text<LedgerCommitRef>(t)); };
  auto anchor = [](const std::string& t) { return error_message(from_json_text<DunmereAnchor>(t)); };
  auto compression = [](const std::string& t) { return error_message(from_json_text<CompressionMeta>(t)); };
  // The first missing field in declaration order is reported, whatever was given:
  // {"verified":true} names tholk_id. A null ratio is an error, which is why a ratio that is not
  // finite cannot come back from JSON text.
  const Case cases[] = {
      {R"({"tholk_id":"t"})", "missing field `entry_hash`", commit},
      {R"({})", "missing field `tholk_id`", commit},
      {R"(["t","h"])", "invalid length 2, expected struct LedgerCommitRef with 3 elements", commit},
      {R"({"tholk_id":"t","entry_hash":"h","index":1,"anchored_at":2})", "missing field `verified`", anchor},
      {R"({"verified":true})", "missing field `tholk_id`", anchor},
      {R"(["t","h",1,2])", "invalid length 4, expected struct DunmereAnchor with 5 elements", anchor},
      {R"({"tholk_id":"t","entry_hash":"h","index":1,"anchored_at":2,"verified":1})",
       "invalid type: integer `1`, expected a boolean", anchor},
      {R"({"summarizes":[]})", "missing field `vertex_count`", compression},
      {R"({"vertex_count":1,"branch_count":1,"summarizes":[]})", "missing field `ratio`", compression},
      {R"({"vertex_count":1,"branch_count":1,"ratio":null,"summarizes":[]})", "invalid type: null, expected f64",
       compression},
      {R"([1,1,0.5])", "invalid length 3, expected struct CompressionMeta with 4 elements", compression},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.message) << c.text;
  // A ratio written as an integer is accepted and becomes a double.
  auto integer_ratio = from_json_text<CompressionMeta>(R"([1,1,2,[]])");
  ASSERT_TRUE(integer_ratio);
  EXPECT_EQ(integer_ratio->ratio, 2.0);
}

// A ratio that is not finite would be written as null and could never be
// read back, so the record refuses it when it is made.
TEST(CompressionMeta, NonFiniteRatioIsRefusedWhenMade) {
  for (double ratio : {std::nan(""), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity()}) {
    auto made = CompressionMeta::make(1, 1, ratio, {});
    ASSERT_FALSE(made) << ratio;
    // The kind is checked as well as the text, since callers may branch on it.
    EXPECT_EQ(made.error().kind(), error::CorvaneError::Kind::Validation);
    EXPECT_EQ(made.error().to_string(), "validation error: compression ratio must be a finite number");
  }
  // Zero is finite, so it passes; make() must then give the same record as filling the struct
  // directly.
  auto made = CompressionMeta::make(4, 2, 0.0, {BraidId("urn:braid:x")});
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, (CompressionMeta{4, 2, 0.0, {BraidId("urn:braid:x")}}));
  testing::expect_round_trip(*made);

  // What the refusal guards against: the written form does not read back.
  const CompressionMeta unreadable{1, 1, std::nan(""), {}};
  const std::string text = to_json_text(unreadable);
  // JSON has no way to write NaN, so the writer puts null in its place and the kind of number is
  // lost.
  EXPECT_EQ(text, R"({"vertex_count":1,"branch_count":1,"ratio":null,"summarizes":[]})");
  EXPECT_EQ(error_message(from_json_text<CompressionMeta>(text)), "invalid type: null, expected f64");
}

// Nor does a JSON value or a compact message holding a ratio that is not
// finite read as a record.
TEST(CompressionMeta, NonFiniteRatioIsRefusedWhenRead) {
  struct Case {
    double ratio;
    const char* message;
  };
  const Case cases[] = {
      {std::nan(""), "invalid value: floating point `NaN`, expected a finite ratio"},
      {std::numeric_limits<double>::infinity(), "invalid value: floating point `inf`, expected a finite ratio"},
      {-std::numeric_limits<double>::infinity(), "invalid value: floating point `-inf`, expected a finite ratio"},
  };
  for (const auto& c : cases) {
    // Built without make(), which would refuse it. The compact form keeps the bits of the double,
    // so the bad ratio reaches the reader.
    const CompressionMeta bad{2, 1, c.ratio, {BraidId("urn:braid:x")}};
    // The value is handed over in memory, not as text, because writing it out would turn the ratio
    // into null and lead to a different error. The inner braces around the one string make an
    // array, as the reader expects.
    nlohmann::json value = {{"vertex_count", 2}, {"branch_count", 1}, {"ratio", c.ratio}, {"summarizes", {"urn:braid:x"}}};
    EXPECT_EQ(error_message(encoding::from_json_value<CompressionMeta>(value)), c.message);
    EXPECT_EQ(error_message(encoding::from_compact<CompressionMeta>(to_compact(bad))), c.message);
  }
  // A finite ratio still reads from both.
  const CompressionMeta good{2, 1, 0.25, {BraidId("urn:braid:x")}};
  // 0.25 is exact in binary, so comparing for equality is sound.
  EXPECT_EQ(encoding::from_json_value<CompressionMeta>(encoding::to_json_value(good)), good);
  EXPECT_EQ(encoding::from_compact<CompressionMeta>(to_compact(good)), good);
}

}  // namespace
}  // namespace corvane::core::types

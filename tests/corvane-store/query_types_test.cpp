/*
 * Checks the outside forms of the store's query types: JSON in, compact bytes both ways, and the
 * debug and error texts. Values go through the shared encoding functions and come back as results,
 * so a good input is compared by value and a bad one by its exact message. Those messages and the
 * byte layouts are compared literally, so rewording an error or reordering fields or variants
 * fails here.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane-core/encoding/api.hpp"
#include "corvane-store/query_filter.hpp"
#include "corvane-store/query_order.hpp"
#include "corvane-store/store_error.hpp"
#include "braid_fixture.hpp"

namespace corvane::store {
namespace {

using core::encoding::from_compact;
using testing::make_filter;
using core::encoding::from_json_text;
using core::encoding::from_json_value;
using core::encoding::to_compact;

TEST(QueryFilter, JsonForms) {
  // A null field reads as unset and an unknown key is skipped, so this object equals a default
  // filter.
  EXPECT_EQ(from_json_text<QueryFilter>(R"({"tag":null,"colour":"red"})").value(), QueryFilter{});
  const auto full = from_json_text<QueryFilter>(
      R"({"data_hash":"sha256:ab","attributed_to":"did:key:a","braid_type":{"type":"Entity"},
          "created_after":1,"created_before":2,"mime_type":"text/","tag":"t","source_ambrel":"s",
          "niche":"n","source_gate":"g","limit":10,"offset":3})");
  ASSERT_TRUE(full.has_value()) << full.error().to_string();
  EXPECT_EQ(full->limit, 10u);
  EXPECT_EQ(full->mime_type, "text/");
  // The array form has no names, so position decides: of the twelve slots, index 1 is
  // attributed_to, 6 is tag and 10 is limit. A field inserted in the middle would shift every
  // later one.
  const auto array = from_json_text<QueryFilter>(
      R"([null,"did:key:a",null,null,null,null,"t",null,null,null,5,null])");
  ASSERT_TRUE(array.has_value()) << array.error().to_string();
  EXPECT_EQ(array->attributed_to, core::agents::Did("did:key:a"));
  EXPECT_EQ(array->limit, 5u);
  EXPECT_EQ(from_json_text<QueryFilter>(R"({"tag":"a","tag":"b"})").error().message(), "duplicate field `tag`");
  EXPECT_EQ(from_json_text<QueryFilter>(R"({"limit":-1})").error().message(),
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(from_json_value<QueryFilter>(nlohmann::json("x")).error().message(),
            "invalid type: string \"x\", expected struct QueryFilter");
}

TEST(QueryFilter, CompactRoundTrip) {
  const QueryFilter f = make_filter([](QueryFilter& q) {
    q.attributed_to = core::agents::Did("did:key:a");
    q.tag = "t";
    // 300 does not fit in one byte, so the round trip also covers a wider number.
    q.limit = 300;
  });
  const auto bytes = to_compact(f);
  EXPECT_EQ(bytes.size(), core::encoding::compact_size(f));
  EXPECT_EQ(from_compact<QueryFilter>(bytes).value(), f);
  // Twelve unset fields take one zero byte each, hence 12 bytes.
  EXPECT_EQ(to_compact(QueryFilter{}), core::encoding::compact::Bytes(12, 0));
}

TEST(QueryFilter, DebugText) {
  const std::string text = debug_text(make_filter([&](QueryFilter& f) { f.tag = "t"; f.limit = 3; }));
  EXPECT_EQ(text,
            "QueryFilter { data_hash: None, attributed_to: None, braid_type: None, created_after: None, "
            "created_before: None, mime_type: None, tag: Some(\"t\"), source_ambrel: None, niche: None, "
            "source_gate: None, limit: Some(3), offset: None }");
}

TEST(QueryOrder, Forms) {
  EXPECT_EQ(from_json_text<QueryOrder>("\"NewestFirst\"").value(), QueryOrder::NewestFirst);
  // A variant may also come as an object with one key whose value is null.
  EXPECT_EQ(from_json_text<QueryOrder>(R"({"SmallestFirst":null})").value(), QueryOrder::SmallestFirst);
  // Variant names match by exact case.
  EXPECT_EQ(from_json_text<QueryOrder>("\"newestfirst\"").error().message(),
            "unknown variant `newestfirst`, expected one of `NewestFirst`, `OldestFirst`, `LargestFirst`, "
            "`SmallestFirst`");
  // The compact form is the variant's index counted from zero; LargestFirst is third, so 2.
  EXPECT_EQ(to_compact(QueryOrder::LargestFirst), core::encoding::compact::Bytes{2});
  // With four variants the last valid index is 3, which makes 4 the first one refused.
  const std::uint8_t four[] = {4};
  EXPECT_EQ(from_compact<QueryOrder>(four).error().message(),
            "invalid value: integer `4`, expected variant index 0 <= i < 4");
}

TEST(StoreError, DisplayTexts) {
  using K = StoreError::Kind;
  const std::pair<StoreError, std::string> cases[] = {
      {{K::NotFound, "x"}, "Braid not found: x"},          {{K::AlreadyExists, "urn:braid:1"}, "Braid already exists: urn:braid:1"},
      {{K::InvalidQuery, "x"}, "Invalid query: x"},        {{K::Serialization, "x"}, "Serialization error: x"},
      {{K::Index, "x"}, "Index error: x"},                 {{K::Connection, "x"}, "Connection error: x"},
      {{K::Transaction, "x"}, "Transaction error: x"},     {{K::TaskJoin, "x"}, "Task join error: x"},
      {{K::Internal, "x"}, "Internal error: x"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
}

}  // namespace
}  // namespace corvane::store

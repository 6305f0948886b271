/*
 * Pins the line format of stream items in both directions: the exact text to_ndjson_line() writes,
 * the looser forms parse_ndjson_line() accepts, and the lines it must refuse.
 */
#include "corvane-service/stream/stream_item.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace corvane::service::stream {
namespace {

TEST(StreamItem, WritesTypeFirstThenMembers) {
  EXPECT_EQ((StreamItem{StreamItem::End{}}.to_ndjson_line()), R"({"type":"End"})");
  // An absent total is written as null, not left out.
  EXPECT_EQ((StreamItem{StreamItem::Progress{5, std::nullopt}}.to_ndjson_line()),
            R"({"type":"Progress","processed":5,"total":null})");
  EXPECT_EQ((StreamItem{StreamItem::Progress{5, 9}}.to_ndjson_line()), R"({"type":"Progress","processed":5,"total":9})");
  // The break is escaped, so an item stays on one line.
  EXPECT_EQ((StreamItem{StreamItem::Error{"line\nbreak", true}}.to_ndjson_line()),
            R"({"type":"Error","message":"line\nbreak","recoverable":true})");
  // nlohmann::json keeps object keys sorted, hence a before b.
  EXPECT_EQ((StreamItem{StreamItem::Data{nlohmann::json{{"b", 1}, {"a", 2}}}}.to_ndjson_line()),
            R"({"type":"Data","payload":{"a":2,"b":1}})");
}

TEST(StreamItem, ReadsObjectsAndArrays) {
  auto end = parse_ndjson_line("{\"type\":\"End\"}\r\n");
  ASSERT_TRUE(end) << end.error().to_string();
  // Index 2 ties the test to End being the variant's third alternative.
  EXPECT_EQ(end->value.index(), 2u);

  // On reading, type may come last and a missing total counts as empty.
  auto progress = parse_ndjson_line(R"({"processed":5,"type":"Progress"})");
  ASSERT_TRUE(progress) << progress.error().to_string();
  const auto& p = std::get<StreamItem::Progress>(progress->value);
  EXPECT_EQ(p.processed, 5u);
  EXPECT_FALSE(p.total);

  auto data = parse_ndjson_line(R"({"type":"Data","payload":[1,"x"],"extra":true})");
  ASSERT_TRUE(data) << data.error().to_string();
  EXPECT_EQ(std::get<StreamItem::Data>(data->value).payload, nlohmann::json::parse(R"([1,"x"])"));

  // The array form goes by position, so the null total must be there; the same array without it is
  // refused below.
  auto array = parse_ndjson_line(R"(["Progress", 5, null])");
  ASSERT_TRUE(array) << array.error().to_string();
  EXPECT_FALSE(std::get<StreamItem::Progress>(array->value).total);
}

TEST(StreamItem, RefusesMalformedLines) {
  // Near misses of accepted lines: wrong case, a missing or repeated member, a number given as a
  // string, a second value after the first.
  const std::string_view bad[] = {
      "",
      "   ",
      R"({"type":"end"})",
      R"({"message":"x"})",
      R"({"type":"Error","message":"x"})",
      R"({"type":"Progress","processed":"5"})",
      R"({"type":"Progress","processed":5,"processed":6})",
      R"({"type":"End","type":"End"})",
      R"(["Progress", 5])",
      R"({"type":"End"} {})",
      R"(42)",
  };
  for (auto line : bad) EXPECT_FALSE(parse_ndjson_line(line)) << line;
  auto unknown = parse_ndjson_line(R"({"type":"Nope"})");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message().find("`Data`, `Progress`, `End`, `Error`"), std::string::npos)
      << unknown.error().message();
}

}  // namespace
}  // namespace corvane::service::stream

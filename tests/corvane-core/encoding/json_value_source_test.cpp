/*
 * Reads a table of JSON texts as nine target types by two routes, and requires both to give the
 * same answer. Each text is parsed once; the helper then reads the value in place through
 * JsonValueSource and, for comparison, through a ContentSource over a Content copy of it. The
 * copying route sets the expectation, so the table lists inputs only, and many pairings of text
 * and type are there for their refusals.
 */
#include "corvane-core/encoding/json_value_source.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane-core/encoding/content_source.hpp"
#include "fixtures.hpp"

namespace corvane::core::encoding {
namespace {

using testing::error_of;

// The reader of a JSON value used to copy the whole value into the neutral
// buffer first; reading the value where it stands must answer the same.
template <class T>
void expect_same_as_copying_first(const nlohmann::json& value) {
  const Content copy = Content::from_value(value);
  ContentSource copied(copy, ContentSource::Mode::Value);
  const auto want = Codec<T>::read(copied);
  JsonValueSource in_place(value);
  const auto got = Codec<T>::read(in_place);
  // Stops before `*got` or `got.error()` is used on the wrong side. It leaves only this helper, so
  // the remaining types and texts still run.
  ASSERT_EQ(got.has_value(), want.has_value()) << value.dump();
  if (want) {
    EXPECT_EQ(*got, *want) << value.dump();
  } else {
    // Refusals must match in wording too: for `[1,-2,70000]` read as a list of u16, both routes
    // have to complain about the same element.
    EXPECT_EQ(got.error().to_string(), want.error().to_string()) << value.dump();
  }
}

TEST(JsonValueSource, ReadsAsTheCopiedValueWould) {
  const std::vector<std::string> texts = {
      R"({"name":"p","x":1,"y":-2})",
      R"({"name":"p","x":-1,"y":2})",
      R"({"name":"p","x":1.5,"y":2})",
      R"({"name":"p","x":18446744073709551615,"y":9223372036854775807})",
      R"({"y":1,"x":2})",
      R"(["p",1,2])",
      R"(["p",1,2,3])",
      R"(["p"])",
      R"("p")",
      R"(null)",
      R"(true)",
      R"([])",
      R"({})",
      R"({"Rect":{"w":1,"h":2}})",
      R"({"Rect":[1,2]})",
      R"({"Rect":{"w":1,"h":2},"Circle":1})",
      R"({"Circle":2.5})",
      R"("Empty")",
      R"({"Empty":null})",
      R"("Nothing")",
      R"({"type":"Created","id":"c"})",
      R"({"type":"Moved","from":1,"to":2})",
      R"({"type":"Moved","from":-1,"to":2})",
      R"({"id":"c"})",
      R"([1,2,3])",
      R"([1,-2,70000])",
      R"({"a":1,"b":-3})",
      R"({"a":"x"})",
  };
  for (const auto& t : texts) {
    const auto value = nlohmann::json::parse(t);
    expect_same_as_copying_first<testing::Point>(value);
    expect_same_as_copying_first<testing::Shape>(value);
    expect_same_as_copying_first<testing::Event>(value);
    expect_same_as_copying_first<testing::Target>(value);
    expect_same_as_copying_first<testing::Color>(value);
    expect_same_as_copying_first<std::vector<std::uint16_t>>(value);
    expect_same_as_copying_first<std::map<std::string, std::int64_t>>(value);
    expect_same_as_copying_first<std::optional<std::string>>(value);
    expect_same_as_copying_first<nlohmann::json>(value);
  }
  // A binary value reads as an empty list, a discarded one as null.
  expect_same_as_copying_first<std::vector<std::uint16_t>>(nlohmann::json::binary({1, 2}));
  // No JSON text parses to either of these kinds, so the two values are built directly instead of
  // joining the table.
  expect_same_as_copying_first<std::optional<std::string>>(nlohmann::json(nlohmann::json::value_t::discarded));
}

}  // namespace
}  // namespace corvane::core::encoding

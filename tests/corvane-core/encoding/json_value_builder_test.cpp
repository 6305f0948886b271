#include "corvane-core/encoding/json_value_builder.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixtures.hpp"

namespace corvane::core::encoding {
namespace {

// The same calls to both sinks.
template <JsonSink S>
void write_sample(S& s) {
  s.begin_object();
  s.member("rows", true);
  s.begin_array();
  for (int i = 0; i < 3; ++i) {
    s.element(i == 0);
    s.begin_object();
    s.member("n", true);
    s.signed_int(-i);
    s.member("cells", false);
    s.begin_array();
    for (int j = 0; j < 4; ++j) {
      s.element(j == 0);
      s.unsigned_int(static_cast<std::uint64_t>(i * 10 + j));
    }
    s.end_array();
    s.end_object();
  }
  s.end_array();
  s.member("b", false);
  s.floating(std::numeric_limits<double>::quiet_NaN());
  s.member("a", false);
  s.value(nlohmann::json::parse(R"({"z":[true,null],"y":"t"})"));
  s.end_object();
}

TEST(JsonValueBuilder, BuildsWhatTheTextWriterWrites) {
  std::string text;
  JsonTextWriter w(text);
  write_sample(w);
  EXPECT_EQ(text,
            R"({"rows":[{"n":0,"cells":[0,1,2,3]},{"n":-1,"cells":[10,11,12,13]},{"n":-2,"cells":[20,21,22,23]}],)"
            R"("b":null,"a":{"y":"t","z":[true,null]}})");

  nlohmann::json value;
  JsonValueBuilder b(value);
  write_sample(b);
  EXPECT_EQ(value, nlohmann::json::parse(text));
  EXPECT_EQ(value.dump(), R"({"a":{"y":"t","z":[true,null]},"b":null,"rows":[{"cells":[0,1,2,3],"n":0},)"
                          R"({"cells":[10,11,12,13],"n":-1},{"cells":[20,21,22,23],"n":-2}]})");
  EXPECT_TRUE(value["rows"][1]["n"].is_number_integer());
  EXPECT_TRUE(value["rows"][1]["cells"][0].is_number_unsigned());

  // A scalar alone is the whole value; a key written twice keeps the last.
  nlohmann::json scalar;
  JsonValueBuilder(scalar).string("x");
  EXPECT_EQ(scalar, "x");
  nlohmann::json twice;
  JsonValueBuilder t(twice);
  t.begin_object();
  t.member("k", true);
  t.boolean(false);
  t.member("k", false);
  t.boolean(true);
  t.end_object();
  EXPECT_EQ(twice, nlohmann::json::parse(R"({"k":true})"));
}

// Every codec writes once: the value equals its JSON text read back, for
// records, options, lists, maps, enumerations and sum types, including codecs
// that only have the two entry points of their own (Shape, Event).
TEST(JsonValueBuilder, ValueOfEveryCodecIsItsTextReadBack) {
  testing::Envelope full;
  full.point = {"p\n\"", 7, -3};
  full.session = testing::Session{"ref", 2, {"a", "b"}, true};
  full.notes = {{"n", "me", 0.25}, {"", std::nullopt, std::numeric_limits<double>::infinity()}};
  full.color = testing::Color::Blue;
  full.shape = testing::Shape{testing::Rect{3, 4}};
  full.counters = {{"z", -1}, {"a", 2}};
  full.event = testing::Event{testing::Moved{1, 2}};

  testing::Envelope circle;
  circle.shape = testing::Shape{2.5};
  circle.event = testing::Event{testing::Created{}};

  for (const auto& e : {testing::Envelope{}, full, circle}) {
    const std::string text = to_json_text(e);
    const nlohmann::json value = to_json_value(e);
    EXPECT_EQ(value, nlohmann::json::parse(text)) << text;
    std::string sorted;
    JsonTextWriter(sorted).value(value);
    EXPECT_EQ(sorted, nlohmann::json::parse(text).dump()) << text;
  }
  const std::vector<testing::Shape> shapes = {testing::Shape{testing::Empty{}}, testing::Shape{1.5}};
  EXPECT_EQ(to_json_value(shapes), nlohmann::json::parse(to_json_text(shapes)));
  const std::unordered_map<std::string, testing::Color> colors = {{"b", testing::Color::Green},
                                                                  {"a", testing::Color::Red}};
  EXPECT_EQ(to_json_text(colors), R"({"a":"Red","b":"Green"})");
  EXPECT_EQ(to_json_value(colors), nlohmann::json::parse(to_json_text(colors)));
}

}  // namespace
}  // namespace corvane::core::encoding

#include "corvane-core/encoding/json_value_builder.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane-core/encoding/api.hpp"
#include "corvane-core/encoding/json_footprint.hpp"
#include "corvane-core/memory/allowance.hpp"
#include "fixtures.hpp"
#include "memory/limited_allowance.hpp"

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

// Values whose trees take every kind of heap memory: containers, arrays
// grown past several doublings, members with long keys, long strings and
// whole values handed to the builder.
struct Built {
  const char* what;
  std::function<nlohmann::json()> plain;
  std::function<nlohmann::json(memory::Allowance&)> drawn;
};

template <class T>
Built built(const char* what, T value) {
  return Built{what, [value] { return to_json_value(value); },
               [value](memory::Allowance& a) { return to_json_value(value, a); }};
}

std::vector<Built> values_to_build() {
  testing::Envelope full;
  full.point = {"p", 7, -3};
  full.session = testing::Session{std::string(100, 's'), 2, {"a", std::string(40, 'b')}, true};
  full.notes.assign(300, testing::Note{"n", "me", 0.25});
  full.shape = testing::Shape{testing::Rect{3, 4}};
  full.counters = {{std::string(64, 'k'), -1}, {"a", 2}};
  full.event = testing::Event{testing::Moved{1, 2}};
  std::map<std::string, nlohmann::json> handed_in;
  handed_in["tree"] = nlohmann::json::parse(R"({"z":[true,null,[1,2,3]],"y":"a string long enough to live apart"})");
  handed_in[std::string(20, 'h')] = nlohmann::json(std::vector<std::string>(100, std::string(30, 'v')));
  return {
      built("a record of every codec", full),
      built("an array grown past several doublings", std::vector<std::uint64_t>(1000, 5)),
      built("arrays of arrays", std::vector<std::vector<std::int32_t>>(100, std::vector<std::int32_t>(33, 1))),
      built("long strings", std::vector<std::string>(64, std::string(1000, 'x'))),
      built("strings around the inline capacity", std::vector<std::string>{"", std::string(15, 'a'),
                                                                            std::string(16, 'b'), "c"}),
      built("members with long keys", [] {
        std::map<std::string, std::string> m;
        for (int i = 0; i < 200; ++i) m["a key long enough to live apart " + std::to_string(i)] = "v";
        return m;
      }()),
      built("values handed in whole", handed_in),
      built("a lone scalar", std::string(100, 'z')),
      built("an empty array", std::vector<std::string>{}),
  };
}

TEST(JsonValueBuilder, TakesWhatTheTreeHoldsBeforeBuildingIt) {
  for (const auto& v : values_to_build()) {
    SCOPED_TRACE(v.what);
    memory::testing::LimitedAllowance allowance;
    const nlohmann::json drawn = v.drawn(allowance);
    EXPECT_FALSE(allowance.refused());
    EXPECT_EQ(drawn, v.plain());
    EXPECT_LE(json_footprint(drawn), allowance.taken());
    EXPECT_LE(allowance.taken(), 2 * json_footprint(drawn) + 64);
  }
}

// A builder that went on after a refused take would add the parts that
// still fit (a later short member): an answer missing a middle part would
// look whole, and what it holds would pass what was taken.
TEST(JsonValueBuilder, StopsAtTheFirstRefusedTake) {
  for (const auto& v : values_to_build()) {
    SCOPED_TRACE(v.what);
    const nlohmann::json whole = v.plain();
    memory::testing::LimitedAllowance measure;
    (void)v.drawn(measure);
    for (std::size_t limit = 0; limit < measure.taken(); limit += 1 + limit / 3) {
      memory::testing::LimitedAllowance allowance(limit);
      const nlohmann::json part = v.drawn(allowance);
      EXPECT_TRUE(allowance.refused()) << limit;
      EXPECT_LE(allowance.taken(), limit);
      EXPECT_LE(json_footprint(part), allowance.taken()) << limit;
      EXPECT_NE(part, whole) << limit;
    }
  }

  // Room for the object and a member, not for the long string after it:
  // nothing written later appears, however small.
  memory::testing::LimitedAllowance allowance(1000);
  nlohmann::json value;
  JsonValueBuilder b(value, allowance);
  b.begin_object();
  b.member("a", true);
  b.string(std::string(2000, 'x'));
  b.member("b", false);
  b.boolean(true);
  b.member("c", false);
  b.begin_array();
  b.end_array();
  b.end_object();
  EXPECT_TRUE(b.stopped());
  EXPECT_TRUE(allowance.refused());
  EXPECT_EQ(value, nlohmann::json::object());
}

}  // namespace
}  // namespace corvane::core::encoding

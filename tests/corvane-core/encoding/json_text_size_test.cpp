// The length of a value's JSON text, counted without writing it, must be
// exactly what the writer writes: a front end holds that much room for an
// answer before the work that answers changes anything, and a count one
// byte short would leave that answer to be refused after the change.
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane-core/encoding/json_text_size.hpp"
#include "corvane-core/encoding/json_text_writer.hpp"

namespace corvane::core::encoding {
namespace {

using json = nlohmann::json;

std::string text_written_for(const json& v) {
  std::string out;
  JsonTextWriter(out).value(v);
  return out;
}

TEST(JsonTextSize, CountsWhatTheWriterWrites) {
  const std::string controls = [] {
    std::string s;
    for (int c = 0; c < 0x20; ++c) s.push_back(static_cast<char>(c));
    return s + "\x7f";
  }();
  // Deeper than the walk keeps its place for without allocating, each
  // level with members before and after the one it nests in.
  const json deep = [] {
    json v = "innermost";
    for (int level = 0; level < 100; ++level) {
      v = level % 2 == 0 ? json::array({level, v, "after"}) : json{{"a", level}, {"n", v}, {"z", nullptr}};
    }
    return v;
  }();
  json wide = json::array();
  for (int i = 0; i < 1000; ++i) wide.push_back(i % 3 == 0 ? json{{"k", i}} : json(i));
  const json cases[] = {
      nullptr,
      true,
      false,
      0,
      -1,
      std::numeric_limits<std::int64_t>::min(),
      std::numeric_limits<std::uint64_t>::max(),
      1.0,
      -0.0,
      0.1,
      1e300,
      5e-324,
      std::nan(""),
      std::numeric_limits<double>::infinity(),
      "",
      "plain text that is longer than one word of eight bytes",
      "quote \" backslash \\ slash / tab \t newline \n",
      controls,
      "caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80",
      json::array(),
      json::object(),
      json::array({json::array(), json::array({json::array()}), json::object()}),
      json{{"a", 1}, {"key \"quoted\"", json::array({1, "two", 3.5, nullptr})}, {"z", json{{"nested", false}}}},
      json::binary({1, 2, 3}),
      deep,
      wide,
  };
  for (const auto& v : cases) {
    EXPECT_EQ(json_text_size(v), text_written_for(v).size()) << text_written_for(v).substr(0, 200);
  }
}

TEST(JsonTextSize, CountsStringsAsTheWriterEscapesThem) {
  for (const std::string& s : {std::string(), std::string("\"\\"), std::string("\x01\x1f"), std::string(100000, 'x'),
                              std::string(70000, '\n')}) {
    std::string out;
    JsonTextWriter(out).string(s);
    EXPECT_EQ(json_string_text_size(s), out.size());
  }
}

}  // namespace
}  // namespace corvane::core::encoding

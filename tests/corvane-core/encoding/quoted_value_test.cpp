// The messages that quote what a caller sent keep a value short as it is,
// and quote a long one cut, saying so: an 8 MiB name a reader refused was
// copied whole into its message, and every front end answered with it.
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane-core/braid/braid_type.hpp"
#include "corvane-core/encoding/api.hpp"
#include "corvane-core/encoding/messages.hpp"
#include "fixtures.hpp"

namespace corvane::core::encoding {
namespace {

constexpr std::size_t kLong = 8 * 1024 * 1024;

// At the limit a value is quoted whole; one byte more and it is cut there,
// back to the start of a character the limit would split (never inside a
// UTF-8 sequence), with the length it had.
TEST(QuotedValue, WholeUpToTheLimitThenCutOnACharacterBoundary) {
  constexpr std::size_t n = messages::kQuotedLimit;
  const std::string at_limit(n, 'a');
  EXPECT_EQ(messages::quoted_value(at_limit, "`", "`"), "`" + at_limit + "`");
  EXPECT_EQ(messages::quoted_value("", "\"", "\""), "\"\"");
  const struct {
    const char* what;
    std::string value;
    std::size_t kept;  // bytes of the value quoted
  } cases[] = {
      {"one byte past", std::string(n + 1, 'a'), n},
      {"a two-byte character across the limit", std::string(n - 1, 'a') + "\u00e9" + "zz", n - 1},
      {"a two-byte character ending at the limit", std::string(n - 2, 'a') + "\u00e9" + "zz", n},
      {"a four-byte character across the limit", std::string(n - 2, 'a') + "\U0001F600" + "zz", n - 2},
      {"continuation bytes that start nothing", std::string(n - 4, 'a') + std::string(10, '\x80'), n},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(messages::quoted_value(c.value, "`", "`"),
              "`" + c.value.substr(0, c.kept) + "…`" + " (cut; " + std::to_string(c.value.size()) + " bytes in all)");
  }
}

// Each message that quotes a value, through every reader: short values
// keep their texts byte for byte; an 8 MiB value is quoted in a message of
// a few hundred bytes that says how long it was.
TEST(QuotedValue, EveryReaderQuotesALongValueCut) {
  const std::string name(kLong, 'x');
  const std::string colors = "expected one of `Red`, `Green`, `Blue`";
  const std::string braid_types = "expected one of `Entity`, `Activity`, `Agent`, `Collection`, `Delegation`, `Slice`";
  const struct {
    const char* what;
    std::string text;
    std::string short_message;  // of the value "v" in place of the long one
    std::string long_message;
    std::string (*read_text)(const std::string&);
    std::string (*read_value)(const std::string&);
  } cases[] = {
      {"an unknown name", R"("{}")", "unknown variant `v`, " + colors,
       "unknown variant `" + std::string(messages::kQuotedLimit, 'x') + "…` (cut; " + std::to_string(kLong) +
           " bytes in all), " + colors,
       [](const std::string& t) { return from_json_text<testing::Color>(t).error().message(); },
       [](const std::string& t) { return from_json_value<testing::Color>(nlohmann::json::parse(t)).error().message(); }},
      {"an unknown tag", R"({"type":"{}"})", "unknown variant `v`, " + braid_types,
       "unknown variant `" + std::string(messages::kQuotedLimit, 'x') + "…` (cut; " + std::to_string(kLong) +
           " bytes in all), " + braid_types,
       [](const std::string& t) { return from_json_text<braid::BraidType>(t).error().message(); },
       [](const std::string& t) {
         return from_json_value<braid::BraidType>(nlohmann::json::parse(t)).error().message();
       }},
      {"a string of the wrong type", R"({"name":"n","x":"{}","y":1})", R"(invalid type: string "v", expected u32)",
       "invalid type: string \"" + std::string(messages::kQuotedLimit, 'x') + "…\" (cut; " + std::to_string(kLong) +
           " bytes in all), expected u32",
       [](const std::string& t) { return from_json_text<testing::Point>(t).error().message(); },
       [](const std::string& t) { return from_json_value<testing::Point>(nlohmann::json::parse(t)).error().message(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto with = [&](const std::string& value) {
      std::string text = c.text;
      text.replace(text.find("{}"), 2, value);
      return text;
    };
    EXPECT_EQ(c.read_text(with("v")), c.short_message);
    EXPECT_EQ(c.read_value(with("v")), c.short_message);
    // (Shown in part: a message quoting the whole value is 8 MiB long.)
    for (const std::string& message : {c.read_text(with(name)), c.read_value(with(name))}) {
      EXPECT_TRUE(message == c.long_message) << message.size() << " bytes: " << message.substr(0, 300);
    }
  }
}

}  // namespace
}  // namespace corvane::core::encoding

// The most reading a value from JSON text holds at once, counted from the
// text before anything is built, and compared with the allocator's peak
// while the value is read.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane-core/activities/activity.hpp"
#include "corvane-core/braid/braid_metadata.hpp"
#include "corvane-core/braid/braid_type.hpp"
#include "corvane-core/braid/context.hpp"
#include "corvane-core/encoding/api.hpp"
#include "corvane-core/entities/entity_reference.hpp"
#include "fixtures.hpp"
#include "heap_peak.hpp"

namespace corvane::core::encoding {
namespace {

// One text: the count of what reading it as its type holds, and the most
// reading it held.
struct Text {
  std::string what;
  std::string text;
  std::function<Decoded<std::size_t>(std::string_view)> count;
  std::function<bool(std::string_view)> reads;
  std::function<std::size_t(std::string_view)> peak;
};

template <class T>
Text text_of(std::string what, std::string text) {
  return Text{std::move(what), std::move(text),
              [](std::string_view t) { return decoded_text_footprint<T>(t); },
              [](std::string_view t) { return from_json_text<T>(t).has_value(); },
              [](std::string_view t) { return corvane::testing::peak_during([&] { return from_json_text<T>(t); }); }};
}
template <class T>
Text value_of(std::string what, const T& v) {
  return text_of<T>(std::move(what), to_json_text(v));
}

std::string list_of(std::string_view item, std::size_t times) {
  std::string out = "[";
  for (std::size_t i = 0; i < times; ++i) {
    if (i) out += ',';
    out += item;
  }
  return out + "]";
}

activities::Activity activity() {
  activities::Activity a;
  a.id = activities::ActivityId::from_task("a task whose name is long enough to live apart");
  a.activity_type = activities::ActivityType::custom("https://example.org/activity-types/distillation");
  for (int i = 0; i < 20; ++i) {
    activities::UsedEntity used;
    used.entity = i % 2 == 0 ? entities::EntityReference::by_hash("sha256:" + std::string(64, 'a'))
                             : entities::EntityReference(entities::EntityReference::External{
                                   "https://example.org/inputs/" + std::to_string(i), types::ContentHash("h")});
    used.role = activities::EntityRole::custom("a custom role of some length");
    used.extent = activities::UsageExtent(activities::UsageExtent::Subset{std::string(40, 'd')});
    a.used.push_back(std::move(used));
  }
  agents::AgentAssociation helper(agents::Did("did:key:helper-agent-with-a-long-identifier"),
                                  agents::AgentRole::custom("reviewer"));
  helper.had_plan = std::string(200, 'p');
  a.was_associated_with = {helper, agents::AgentAssociation(agents::Did("did:key:z"), agents::AgentRole::creator())};
  a.metadata.software = std::string(31, 's');
  a.metadata.parameters["nested"] = nlohmann::json::parse(R"({"a":[1,2,{"b":"a string long enough"}],"c":{}})");
  a.metadata.parameters["many"] = nlohmann::json(std::vector<int>(1000, 7));
  a.tsmk.session_ref = "session";
  return a;
}

std::vector<Text> text_shapes() {
  std::vector<std::string> texts;
  for (std::size_t n : {0, 1, 15, 16, 17, 29, 30, 31, 32, 100, 1000, 200'000}) texts.emplace_back(n, 'x');
  std::map<std::string, std::vector<std::string>> ordered;
  std::unordered_map<std::string, std::int64_t> hashed;
  for (int i = 0; i < 10'000; ++i) {
    if (i < 300) ordered["key " + std::to_string(i) + " long enough to live apart"] = {"v", std::string(i, 'v')};
    hashed["k" + std::to_string(i)] = i;
  }
  braid::BraidMetadata metadata;
  metadata.title = types::SharedText("a title");
  for (int i = 0; i < 1000; ++i) metadata.tags.emplace_back("tag number " + std::to_string(i));
  metadata.custom["lists"] = nlohmann::json::parse(list_of("[]", 10'000));
  metadata.custom["escaped"] = std::string(10'000, '"');
  braid::BraidContext context = braid::BraidContext::with_uris("https://v.example/", "https://b.example/");
  for (int i = 0; i < 1000; ++i) context.set_term("term " + std::to_string(i) + " long enough", "https://iri.example/");
  std::vector<entities::EntityReference> references;
  for (int i = 0; i < 500; ++i) {
    references.push_back(entities::EntityReference::ById{types::BraidId("urn:braid:" + std::to_string(i))});
    references.push_back(entities::EntityReference::by_hash("sha256:" + std::string(64, 'h')));
    references.push_back(entities::EntityReference::by_ledger_entry(std::string(40, 't'), types::ContentHash("e")));
    references.push_back(entities::EntityReference(entities::EntityReference::External{std::string(300, 'u'), {}}));
    references.push_back(entities::EntityReference(
        entities::InlineEntity{"text/plain", entities::Encoding::Utf8, std::string(1000, 'i'), {}}));
  }
  return {
      value_of("texts around the inline capacity", texts),
      value_of("lists of lists past a growth", std::vector<std::vector<std::string>>(1025, {"a", "b"})),
      value_of("an ordered map", ordered),
      value_of("a hashed map", hashed),
      value_of("optional texts", std::vector<std::optional<std::string>>{std::nullopt, std::string(100, 'o')}),
      text_of<nlohmann::json>("a free-form value", list_of("[]", 100'000)),
      text_of<JsonMap>("free-form values by key", R"({"a":)" + list_of(R"("\u00e9\n")", 5000) + R"(,"b":{},"a":[]})"),
      text_of<testing::Session>("a record by alias, with unknown keys and defaults",
                                R"({"morvish_session":")" + std::string(100, 's') + R"(","skip":)" +
                                    list_of("[]", 1000) + R"(,"active":true})"),
      text_of<std::vector<testing::Point>>("records in the array form", list_of(R"(["a name long enough",1,2])", 1000)),
      value_of("an activity", activity()),
      value_of("activities", std::vector<activities::Activity>(30, activity())),
      value_of("braid metadata", metadata),
      value_of("a context with many terms", context),
      value_of("references of every kind", references),
      text_of<std::vector<braid::SummaryType>>(
          "summaries with fields by position",
          R"([{"Session":[")" + std::string(100, 's') + R"("]},{"Temporal":[1,2]},{"Custom":{"criteria":"c"}}])"),
      text_of<std::vector<activities::ActivityType>>("named and custom types",
                                                     R"(["CrossGateAttestation",{"Custom":{"type_uri":")" +
                                                         std::string(100, 'u') + R"("}},"Creation"])"),
  };
}

// Reading from JSON text had no count of its own: what a store or a front
// end held for a record was a bound on each token of its text, or what the
// decoded value holds once read, while reading holds more for a while (a
// list's old and new storage as it grows, an enumeration's buffer of its
// text, the blank value a record starts from, the reader's scratch). The
// count is the most reading holds at any moment, and close to it.
TEST(DecodedTextFootprint, ReadingNeverHoldsMoreThanTheCount) {
  for (const auto& c : text_shapes()) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.reads(c.text));  // once first: what the readers make once for the whole process
    const auto counted = c.count(c.text);
    ASSERT_TRUE(counted) << counted.error().to_string();
    const std::size_t peak = c.peak(c.text);
    EXPECT_GE(*counted, peak);
    EXPECT_LE(static_cast<double>(*counted), 1.5 * static_cast<double>(peak) + 4096);
  }
}

// Text cut short or with a byte changed: whenever it still reads, it is
// counted, and the count holds.
TEST(DecodedTextFootprint, ChangedTextThatStillReadsIsCounted) {
  const std::vector<Text> cases = {
      value_of("an activity", activity()),
      value_of("references", std::vector<entities::EntityReference>{
                                 entities::EntityReference::by_hash("h"),
                                 entities::EntityReference(entities::EntityReference::External{"u", {}}),
                                 entities::EntityReference(entities::InlineEntity{"t", entities::Encoding::Utf8, "d", {}})}),
      text_of<braid::BraidType>("a braid type", R"(["Collection",3,{"Session":["s"]}])"),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (std::size_t at = 0; at < c.text.size(); at += 1 + at / 64) {
      for (char to : {' ', '0', '"', '[', ']', '{', '}', ',', ':', 'n', '\\'}) {
        std::string changed = c.text;
        changed[at] = to;
        for (const std::string& t : {changed, c.text.substr(0, at)}) {
          if (!c.reads(t)) continue;
          const auto counted = c.count(t);
          ASSERT_TRUE(counted) << at << " " << to << " " << counted.error().to_string();
          EXPECT_GE(*counted, c.peak(t)) << at << " " << to;
        }
      }
    }
  }
}

}  // namespace
}  // namespace corvane::core::encoding

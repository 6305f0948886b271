// The heap memory decoding a compact message allocates, counted from its
// bytes before anything is built, and compared with what the allocator holds
// for the decoded value.
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane-core/activities/activity.hpp"
#include "corvane-core/braid/braid_metadata.hpp"
#include "corvane-core/braid/summary_type.hpp"
#include "corvane-core/encoding/api.hpp"
#include "corvane-core/encoding/expected.hpp"
#include "corvane-core/entities/entity_reference.hpp"
#include "corvane-core/types/braid_id.hpp"
#include "heap_held.hpp"
#include "heap_peak.hpp"

namespace corvane::core::encoding {
namespace {

using corvane::testing::expect_counted_as_held;
using corvane::testing::held_by;
using types::BraidId;

// One message: its bytes, the count of what decoding them allocates, and
// what the allocator holds for the value decoded from them.
struct Message {
  std::string what;
  compact::Bytes bytes;
  std::function<Decoded<std::size_t>(std::span<const std::uint8_t>)> count;
  std::function<std::optional<std::size_t>(std::span<const std::uint8_t>)> held;
  std::function<bool(std::span<const std::uint8_t>)> decodes;
  // The most decoding holds at once, the value included.
  std::function<std::size_t(std::span<const std::uint8_t>)> peak;
};

template <class T>
Message message(std::string what, const T& value) {
  return Message{std::move(what), to_compact(value),
                 [](std::span<const std::uint8_t> b) { return decoded_footprint<T>(b); },
                 [](std::span<const std::uint8_t> b) { return held_by([&] { return from_compact<T>(b); }); },
                 [](std::span<const std::uint8_t> b) { return from_compact<T>(b).has_value(); },
                 [](std::span<const std::uint8_t> b) {
                   return corvane::testing::peak_during([&] { return from_compact<T>(b); });
                 }};
}

std::string text_of(std::size_t length, char c = 'x') { return std::string(length, c); }

std::vector<BraidId> empty_ids(std::size_t n) { return std::vector<BraidId>(n, BraidId(std::string())); }

activities::Activity rich_activity() {
  activities::Activity a;
  a.id = activities::ActivityId::from_task("a task whose name is long enough to live apart");
  a.activity_type = activities::ActivityType::custom("https://example.org/activity-types/distillation");
  for (int i = 0; i < 20; ++i) {
    activities::UsedEntity used;
    used.entity = i % 2 == 0 ? entities::EntityReference::by_hash("sha256:" + text_of(64, 'a'))
                             : entities::EntityReference(entities::EntityReference::External{
                                   "https://example.org/inputs/" + std::to_string(i), types::ContentHash("h")});
    used.role = activities::EntityRole::custom("a custom role of some length");
    used.time = types::Timestamp(1'000 + i);
    used.extent = activities::UsageExtent(activities::UsageExtent::Subset{text_of(40, 'd')});
    a.used.push_back(std::move(used));
  }
  agents::AgentAssociation helper(agents::Did("did:key:helper-agent-with-a-long-identifier"),
                                  agents::AgentRole::custom("reviewer"));
  helper.on_behalf_of = agents::Did("did:key:principal");
  helper.had_plan = text_of(200, 'p');
  a.was_associated_with = {helper, agents::AgentAssociation(agents::Did("did:key:z"), agents::AgentRole::creator())};
  a.ended_at_time = types::Timestamp(99);
  a.metadata.description = "short";
  a.metadata.software = text_of(31, 's');
  a.metadata.parameters["nested"] = nlohmann::json::parse(R"({"a":[1,2,{"b":"a string long enough"}],"c":{}})");
  a.metadata.parameters["many"] = nlohmann::json(std::vector<int>(1000, 7));
  a.tsmk.session_ref = "session";
  return a;
}

braid::BraidMetadata rich_metadata() {
  braid::BraidMetadata m;
  m.title = types::SharedText("a title");
  m.description = types::SharedText(text_of(500, 'q'));
  for (int i = 0; i < 100; ++i) m.tags.emplace_back("tag number " + std::to_string(i) + " of the braid");
  m.custom["big"] = nlohmann::json(std::vector<std::string>(2000, text_of(20)));
  m.custom["deep"] = nlohmann::json::parse(R"([[[[[[{"k":[[],[[]],{}]}]]]]]])");
  m.custom[text_of(40, 'k')] = nullptr;
  privacy::PrivacyMetadata p;
  p.visibility = privacy::PrivacyLevel::anonymized_public({"name", "address", text_of(64, 'f')});
  p.granted_access = {agents::Did("did:key:a"), agents::Did("did:key:" + text_of(60))};
  m.privacy = std::move(p);
  braid::CrossGateAttribution gate;
  gate.origin_gate = types::SharedText("origin");
  gate.target_gate = types::SharedText(text_of(30, 't'));
  gate.family_id = "family";
  m.cross_gate = std::move(gate);
  return m;
}

// Messages of every shape the compact readers take.
std::vector<Message> all_shapes() {
  std::vector<std::string> around_inline;
  for (std::size_t n : {0, 1, 15, 16, 17, 29, 30, 31, 32, 100, 1000, 200'000}) around_inline.push_back(text_of(n));
  std::map<std::string, std::vector<std::string>> ordered;
  std::unordered_map<std::string, std::int64_t> hashed;
  for (int i = 0; i < 10'000; ++i) {
    if (i < 300) ordered["key " + std::to_string(i) + " long enough to live apart"] = {"v", text_of(i)};
    hashed["k" + std::to_string(i)] = i;
  }
  std::vector<entities::EntityReference> references = {
      entities::EntityReference(),
      entities::EntityReference::by_hash("sha256:abc"),
      entities::EntityReference::by_ledger_entry(text_of(50, 'l'), types::ContentHash("e")),
      entities::EntityReference(entities::EntityReference::External{text_of(300, 'u'), std::nullopt}),
      entities::EntityReference(entities::InlineEntity{"text/plain", entities::Encoding::Utf8, text_of(1000), {}}),
  };
  std::vector<braid::SummaryType> summaries = {
      braid::SummaryType::Session{text_of(16)}, braid::SummaryType::Temporal{},
      braid::SummaryType::ActivityGroup{"g"}, braid::SummaryType::AgentContributions{agents::Did(text_of(70))},
      braid::SummaryType::Custom{text_of(3000)}};
  using Outcome = tl::expected<std::vector<std::string>, std::string>;

  braid::BraidMetadata nested_json;
  nested_json.custom["lists"] = nlohmann::json::parse(std::string("[") + [] {
    std::string items;
    for (int i = 0; i < 100'000; ++i) items += i ? ",[]" : "[]";
    return items;
  }() + "]");
  nested_json.custom["escaped"] = std::string(100'000, '"') + std::string(1000, '\n');
  std::vector<activities::Activity> activities(30, rich_activity());
  return {
      message("empty braid ids", empty_ids(200'000)),
      message("braid ids of every length", std::vector<BraidId>{BraidId(text_of(15)), BraidId(text_of(16)),
                                                               BraidId(text_of(45)), BraidId(text_of(4000))}),
      message("texts around the inline capacity", around_inline),
      message("long texts", std::vector<std::string>(50, text_of(100'000))),
      message("numbers past what a count reserves", std::vector<std::uint64_t>(300'000, 1'000'000)),
      message("an empty list", std::vector<std::string>{}),
      message("an activity with nested optional parts", rich_activity()),
      message("a list of activities", std::vector<activities::Activity>(30, rich_activity())),
      message("braid metadata with JSON texts", rich_metadata()),
      message("default braid metadata", braid::BraidMetadata{}),
      message("references of every kind", references),
      message("summaries of every kind", summaries),
      message("an ordered map", ordered),
      message("a hashed map", hashed),
      message("an outcome holding a value", Outcome(std::vector<std::string>(100, text_of(20)))),
      message("an outcome holding an error", Outcome(tl::unexpect, text_of(64))),
      message("free-form values of nested lists and escaped texts", nested_json),
      message("activities past what a count reserves", activities),
  };
}

TEST(DecodedFootprint, CountsWhatTheDecodedValueHolds) {
  for (const auto& c : all_shapes()) {
    SCOPED_TRACE(c.what);
    const auto counted = c.count(c.bytes);
    ASSERT_TRUE(counted) << counted.error().message();
    expect_counted_as_held(*counted, c.held(c.bytes), 256);
  }
}

// The count was of what the decoded value holds once read, but decoding
// held more for a while: a list read past what its count reserves holds its
// old and new storage at once as it grows; a record's blank value is made
// before its fields replace it; a free-form value parsed from its text was
// built twice (a neutral buffer, then the value). The count is the most
// decoding holds at any moment, and close to it.
TEST(DecodedFootprint, DecodingNeverHoldsMoreThanTheCount) {
  for (const auto& c : all_shapes()) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.decodes(c.bytes));  // once first: what the readers make once for the whole process
    const auto counted = c.count(c.bytes);
    ASSERT_TRUE(counted) << counted.error().message();
    const std::size_t peak = c.peak(c.bytes);
    EXPECT_GE(*counted, peak);
    EXPECT_LE(*counted, 2 * peak + 512);
  }
}

// Counting reads only the bytes: no count of a message's shape makes it
// build anything, so a count the bytes cannot back fails before memory is
// taken for it, in the count as in decoding.
TEST(DecodedFootprint, BytesThatDoNotDecodeFailTheCountAsTheyFailDecoding) {
  const Message cases[] = {
      message("an activity", rich_activity()),
      message("braid metadata", rich_metadata()),
      message("references", std::vector<entities::EntityReference>{
                                entities::EntityReference::by_hash("h"),
                                entities::EntityReference(entities::EntityReference::External{"u", {}})}),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every cut of the message fails both.
    for (std::size_t cut = 0; cut < c.bytes.size(); cut += 1 + cut / 8) {
      const std::span<const std::uint8_t> prefix(c.bytes.data(), cut);
      ASSERT_FALSE(c.count(prefix)) << cut;
      ASSERT_FALSE(c.decodes(prefix)) << cut;
    }
    // Every byte changed: where the count fails, decoding fails too; where
    // decoding succeeds, the count holds.
    for (std::size_t at = 0; at < c.bytes.size(); at += 1 + at / 8) {
      for (std::uint8_t to : {0x00, 0x01, 0x7F, 0xC3, 0xFB, 0xFD, 0xFF}) {
        compact::Bytes changed = c.bytes;
        changed[at] = to;
        const auto counted = c.count(changed);
        if (!counted) {
          EXPECT_FALSE(c.decodes(changed)) << at << " " << int{to};
        } else {
          EXPECT_GE(*counted, c.peak(changed)) << at << " " << int{to};
        }
      }
    }
  }
  // Text that is not UTF-8 fails the count with decoding's message.
  const compact::Bytes bad_text = {2, 0xC3, 0x28};
  const auto counted = decoded_footprint<std::string>(bad_text);
  ASSERT_FALSE(counted);
  EXPECT_EQ(counted.error().message(), from_compact<std::string>(bad_text).error().message());
}

// A frame of 8 MiB holding about 8.4 million empty braid ids decoded into
// some eighty times its size before anything could tell what it would hold:
// that is now known from its bytes, without building any of it.
TEST(DecodedFootprint, CountsAFrameOfEmptyIdsWithoutBuildingIt) {
  constexpr std::size_t kFrame = 8 * 1024 * 1024;
  compact::Bytes frame(kFrame, 0);
  const std::uint32_t ids = kFrame - 5;
  frame[0] = 0xFC;
  std::memcpy(&frame[1], &ids, 4);

  Decoded<std::size_t> counted;
  const std::size_t counting = corvane::testing::peak_during([&] {
    counted = decoded_footprint<std::vector<BraidId>>(frame);
    return 0;
  });
  ASSERT_TRUE(counted) << counted.error().message();
  // Each id holds a shared block of its counts and its empty text, and a
  // slot of the list.
  EXPECT_GE(*counted, std::size_t{ids} * (48 + sizeof(BraidId)));
  EXPECT_LT(counting, 4096u);

  // One byte short, the last id is missing: the count fails as decoding
  // would, having built nothing either.
  const auto cut = decoded_footprint<std::vector<BraidId>>(std::span(frame).first(kFrame - 1));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), compact::kUnexpectedEnd);
}

}  // namespace
}  // namespace corvane::core::encoding

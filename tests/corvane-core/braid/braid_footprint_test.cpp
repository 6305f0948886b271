#include "corvane-core/braid/braid_footprint.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane-core/braid/builder.hpp"
#include "corvane-core/encoding/api.hpp"
#include "corvane-core/hash/sha256.hpp"
#include "encoding/heap_peak.hpp"

namespace corvane::core::braid {
namespace {

Braid base() {
  return Braid::builder()
      .data_hash(hash::sha256("content"))
      .mime_type("text/plain")
      .with_size(1)
      .attributed_to(agents::Did("did:key:a"))
      .build()
      .value();
}

struct Shape {
  const char* name;
  std::function<void(Braid&)> shape;
};

// The shapes whose text is small for what decoding it makes: many short
// list elements, members and nested JSON containers, long texts with
// escapes, quotes and commas inside strings.
const Shape kShapes[] = {
    {"as built", [](Braid&) {}},
    {"many empty tags", [](Braid& b) { b.metadata.tags.assign(3000, types::SharedText("")); }},
    {"many references",
     [](Braid& b) {
       for (int i = 0; i < 2000; ++i) b.was_derived_from.emplace_back(entities::EntityReference::ById{types::BraidId("")});
     }},
    {"nested JSON",
     [](Braid& b) {
       nlohmann::json nested = nlohmann::json::array();
       for (int i = 0; i < 2000; ++i) nested.push_back(nlohmann::json::array());
       nlohmann::json members = nlohmann::json::object();
       for (int i = 0; i < 1000; ++i) members[std::to_string(i)] = nlohmann::json::object();
       b.metadata.custom["a"] = std::move(nested);
       b.metadata.custom["o"] = std::move(members);
       for (int i = 0; i < 500; ++i) b.metadata.custom["k" + std::to_string(i)] = 0;
     }},
    {"many witnesses",
     [](Braid& b) {
       std::vector<witness::Witness> witnesses;
       for (int i = 0; i < 500; ++i) {
         witness::Witness w;
         w.agent = agents::Did("");
         witnesses.push_back(std::move(w));
       }
       b.tsmk.witnesses = types::SharedList<witness::Witness>(std::move(witnesses));
     }},
    {"many context terms", [](Braid& b) {
       for (int i = 0; i < 1000; ++i) b.context.set_term(std::to_string(i), "");
     }},
    {"escaped texts", [](Braid& b) {
       b.metadata.description = types::SharedText(std::string(5000, '"') + std::string(5000, ',') + "\\\n\t[{:");
       b.metadata.title = types::SharedText("\xE2\x82\xAC\u00e9 a title, with \"quotes\" and [brackets]");
     }},
    {"an activity using many entities",
     [](Braid& b) {
       auto builder = activities::Activity::builder(activities::ActivityType::Kind::Creation);
       for (int i = 0; i < 300; ++i) {
         builder = std::move(builder).uses(activities::UsedEntity{entities::EntityReference::by_hash("h"), {}, {}, {}});
         builder = std::move(builder).associated_with(agents::AgentAssociation(agents::Did("d"), agents::AgentRole::custom("r")));
       }
       b.was_generated_by = std::move(builder).build();
     }},
};

// The persistent store takes a record's count before decoding it and
// settles it to what the braid holds: a count short of what the decoded
// braid holds would let a read hold more than it took. Each shape decodes
// to no more than the count of its text.
TEST(BraidFootprint, DecodingATextHoldsNoMoreThanItsCount) {
  for (const auto& s : kShapes) {
    SCOPED_TRACE(s.name);
    Braid b = base();
    s.shape(b);
    const std::string text = encoding::to_json_text(b);
    const auto decoded = encoding::from_json_text<Braid>(text);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
    const std::size_t held = footprint(*decoded, Texts::Owned);
    const auto counted = decoded_footprint(text);
    ASSERT_TRUE(counted.has_value()) << counted.error().to_string();
    EXPECT_LE(held, *counted) << text.size();
    EXPECT_GE(held, text.size() / 4);  // the walk sees what the braid holds
    // A copy shares the texts of what it copies.
    const Braid copy = *decoded;
    EXPECT_EQ(&copy.data_hash.str(), &decoded->data_hash.str());
    EXPECT_LE(footprint(copy, Texts::Shared), held);
  }
}

std::string repeated(std::string_view item, std::size_t times) {
  std::string out = "[";
  for (std::size_t i = 0; i < times; ++i) {
    if (i) out += ',';
    out += item;
  }
  return out + "]";
}

// The shapes of what a store keeps, large: the count of reading one back
// must hold for each.
const Shape kLargeShapes[] = {
    {"free-form lists of empty lists",
     [](Braid& b) { b.metadata.custom["lists"] = nlohmann::json::parse(repeated("[]", 100'000)); }},
    {"many tags",
     [](Braid& b) {
       for (int i = 0; i < 100'000; ++i) b.metadata.tags.emplace_back("tag " + std::to_string(i));
     }},
    {"a summary of many members",
     [](Braid& b) {
       b.braid_type = BraidType::Collection{100'000, SummaryType::Temporal{types::Timestamp(1), types::Timestamp(2)}};
       for (int i = 0; i < 100'000; ++i) {
         b.was_derived_from.emplace_back(entities::EntityReference::ById{
             types::BraidId::from_hash(hash::sha256(std::to_string(i)))});
       }
     }},
    {"an activity with large parameters",
     [](Braid& b) {
       auto activity = activities::Activity::builder(activities::ActivityType::custom("https://example.org/a-type"));
       activities::ActivityMetadata m;
       m.parameters["grid"] = nlohmann::json::parse(repeated(repeated("0.5", 100), 300));
       m.parameters["names"] = nlohmann::json(std::vector<std::string>(5000, "a name long enough to live apart"));
       m.parameters["escaped"] = std::string(50'000, '\n');
       b.was_generated_by = std::move(activity).metadata(std::move(m)).build();
     }},
    {"references of every kind",
     [](Braid& b) {
       for (int i = 0; i < 2000; ++i) {
         b.alternate_of.push_back(entities::EntityReference::by_hash("sha256:" + std::to_string(i)));
         b.alternate_of.push_back(entities::EntityReference::by_ledger_entry("tholk", types::ContentHash("e")));
         b.alternate_of.push_back(entities::EntityReference(
             entities::EntityReference::External{"https://example.org/" + std::to_string(i), std::nullopt}));
         b.alternate_of.push_back(entities::EntityReference(
             entities::InlineEntity{"text/plain", entities::Encoding::Utf8, std::string(100, 'i'), {}}));
       }
     }},
};

// A braid's text as a store keeps it, with what reading it back holds
// most at once.
struct Read {
  std::string text;
  std::size_t peak;
};
Read read_back(const Braid& b) {
  Read r{encoding::to_json_text(b), 0};
  EXPECT_TRUE(encoding::from_json_text<Braid>(r.text).has_value());  // once first: what is made once per process
  r.peak = corvane::testing::peak_during([&] { return encoding::from_json_text<Braid>(r.text); });
  return r;
}

// The count a store takes before it decodes a record was a bound on each
// token of the text, hundreds of times the text where free-form values
// hold many small lists, and it did not count what reading holds for a
// while (a list growing holds its old and new storage at once, an
// enumeration read twice holds a buffer of its text). The count is the
// most reading the braid back holds at any moment, and close to it.
TEST(BraidFootprint, ReadingATextNeverHoldsMoreThanItsCount) {
  std::vector<const Shape*> shapes;
  for (const auto& s : kShapes) shapes.push_back(&s);
  for (const auto& s : kLargeShapes) shapes.push_back(&s);
  for (const Shape* s : shapes) {
    SCOPED_TRACE(s->name);
    Braid b = base();
    s->shape(b);
    const Read read = read_back(b);
    const auto counted = decoded_footprint(read.text);
    ASSERT_TRUE(counted.has_value()) << counted.error().to_string();
    EXPECT_GE(*counted, read.peak);
    EXPECT_LE(static_cast<double>(*counted), 1.5 * static_cast<double>(read.peak) + 16 * 1024);
  }
  // Lists of empty lists in a free-form value: no longer hundreds of times
  // their text.
  Braid b = base();
  kLargeShapes[0].shape(b);
  const std::string text = encoding::to_json_text(b);
  EXPECT_LT(*decoded_footprint(text), 40 * text.size());
}

// Each braid type in every JSON shape its reader takes, including those
// read twice (an internally tagged array, struct fields given as an array)
// and one whose value carries members nobody reads.
TEST(BraidFootprint, ReadingEveryShapeOfABraidTypeNeverHoldsMoreThanItsCount) {
  const std::string junk = repeated(R"({"k":"a text long enough to live apart"})", 2000);
  const std::string types[] = {
      R"({"type":"Agent"})",
      R"(["Activity"])",
      R"({"type":"Collection","member_count":3,"summary_type":{"Temporal":{"start":1,"end":2}}})",
      R"({"member_count":3,"type":"Collection","summary_type":{"Session":["a session long enough to live apart"]}})",
      R"(["Collection",3,{"AgentContributions":{"agent":"did:key:an agent long enough"}}])",
      R"({"type":"Delegation","delegate":"did:key:delegate, long enough","on_behalf_of":"did:key:principal"})",
      R"(["Delegation","did:key:delegate, long enough","did:key:principal"])",
      R"(["Slice","a slice mode long enough","an origin tholk long enough"])",
      R"({"type":"Entity","junk":)" + junk + "}",
      R"({"junk":)" + junk + R"(,"type":"Slice","slice_mode":"m","origin_tholk":")" + std::string(5000, 'o') + R"("})",
  };
  const std::string text = encoding::to_json_text(base());
  const std::string key = R"("@type":)";
  const std::size_t at = text.find(key) + key.size();
  const std::size_t end = text.find(",\"data_hash\"", at);
  ASSERT_NE(end, std::string::npos);
  for (const std::string& type : types) {
    SCOPED_TRACE(type.substr(0, 80));
    const std::string shaped = text.substr(0, at) + type + text.substr(end);
    ASSERT_TRUE(encoding::from_json_text<Braid>(shaped).has_value()) << encoding::from_json_text<Braid>(shaped).error().to_string();
    const std::size_t peak = corvane::testing::peak_during([&] { return encoding::from_json_text<Braid>(shaped); });
    const auto counted = decoded_footprint(shaped);
    ASSERT_TRUE(counted.has_value()) << counted.error().to_string();
    EXPECT_GE(*counted, peak);
  }
}

// Text cut short or with a byte changed: whenever it still reads as a
// braid, its count is there and holds.
TEST(BraidFootprint, ChangedTextThatStillReadsIsCounted) {
  Braid b = base();
  b.metadata.custom["x"] = nlohmann::json::parse(R"({"a":[[],{"b":"\u00e9\n"}],"c":1e-400})");
  b.was_derived_from.push_back(entities::EntityReference::by_hash("h"));
  b.braid_type = BraidType::Delegation{agents::Did("did:key:a"), agents::Did("did:key:b")};
  const std::string text = encoding::to_json_text(b);
  std::size_t read = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    for (char to : {' ', '0', '"', '[', ']', '{', '}', ',', 'x', '\\'}) {
      std::string changed = text;
      changed[at] = to;
      if (!encoding::from_json_text<Braid>(changed)) continue;
      ++read;
      const auto counted = decoded_footprint(changed);
      ASSERT_TRUE(counted.has_value()) << at << " " << to << " " << counted.error().to_string();
      EXPECT_GE(*counted, corvane::testing::peak_during([&] { return encoding::from_json_text<Braid>(changed); }))
          << at << " " << to;
    }
  }
  EXPECT_GT(read, text.size());
}

// Counting holds a bounded scratch, whatever the text: a store counts each
// record it reads before it holds anything for it.
TEST(BraidFootprint, CountingATextHoldsABoundedScratch) {
  Braid b = base();
  for (const auto& s : kLargeShapes) s.shape(b);
  b.metadata.description = types::SharedText(std::string(1'000'000, '"'));
  const std::string text = encoding::to_json_text(b);
  ASSERT_TRUE(decoded_footprint(text).has_value());
  const std::size_t peak = corvane::testing::peak_during([&] { return decoded_footprint(text); });
  EXPECT_LE(peak, 16u * 1024);
}

// A service refuses a braid too large to be stored from the least it
// holds once read back, before it writes the record text or builds the
// braid: a floor above the count of reading the text back would refuse a
// braid the store takes. For every shape, small and large, built as a
// caller builds it (lists reserved past their length, texts shared between
// copies, arrays grown by doubling), the floor stays at or below the count,
// whatever the value holds now; and close enough to it, where a shape is
// large, that a braid far past the limit is refused by it.
TEST(BraidFootprint, TheFloorNeverPassesTheCountOfReadingTheTextBack) {
  const Shape kHeldApart[] = {
      {"lists reserved past their length",
       [](Braid& b) {
         b.metadata.tags.reserve(50'000);
         b.metadata.tags.emplace_back("one tag long enough to live apart");
         b.was_derived_from.reserve(10'000);
         nlohmann::json grown = nlohmann::json::array();
         grown.get_ref<nlohmann::json::array_t&>().reserve(20'000);
         grown.push_back(1);
         b.metadata.custom["grown"] = std::move(grown);
       }},
      {"texts shared between copies",
       [](Braid& b) {
         const types::SharedText shared(std::string(4000, 's'));
         b.metadata.tags.assign(200, shared);
         b.metadata.title = shared;
         b.metadata.description = shared;
       }},
  };
  std::vector<const Shape*> shapes;
  for (const auto& s : kShapes) shapes.push_back(&s);
  for (const auto& s : kLargeShapes) shapes.push_back(&s);
  for (const auto& s : kHeldApart) shapes.push_back(&s);
  for (const Shape* s : shapes) {
    SCOPED_TRACE(s->name);
    Braid b = base();
    s->shape(b);
    const std::string text = encoding::to_json_text(b);
    const auto counted = decoded_footprint(text);
    ASSERT_TRUE(counted.has_value()) << counted.error().to_string();
    const std::size_t floor = decoded_floor(b);
    EXPECT_LE(floor, *counted);
    // The same braid read back has the same floor: it counts no capacity
    // or sharing of the value at hand.
    EXPECT_EQ(decoded_floor(encoding::from_json_text<Braid>(text).value()), floor);
    if (text.size() > 100'000) {
      EXPECT_GE(floor, *counted / 3) << *counted;
    }
  }
}

}  // namespace
}  // namespace corvane::core::braid

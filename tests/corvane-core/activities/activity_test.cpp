/*
 * Pins the exact output of the JSON text, in-memory JSON value and compact writers for an
 * Activity, and the exact error for input the readers refuse. Two fixtures feed the shape tests:
 * minimal() keeps defaults outside its three required fields, while full() fills every field so
 * the optional parts are written too. Reader tests run tables of input against an expected message
 * and compare accepted input with minimal(). The remaining tests cover how ids are formed, what
 * the builder generates on creation, and which of its setters append and which replace.
 */
#include <gtest/gtest.h>

#include <limits>
#include <regex>
#include <sstream>
#include <nlohmann/json.hpp>

#include "corvane-core/activities/activity.hpp"
#include "corvane-core/encoding/api.hpp"

namespace corvane::core::activities {
namespace {

using encoding::compact_size;
using encoding::from_compact;
using encoding::from_json_text;
using encoding::from_json_value;
using encoding::to_compact;
using encoding::to_json_text;
using encoding::to_json_value;
using Bytes = encoding::compact::Bytes;

// Holds the three keys the reader insists on and nothing else. It has to describe the same
// activity as minimal(), because tests compare the two.
constexpr std::string_view kMinimalText = R"({"@id":"a","@type":"Creation","started_at_time":5})";
// Starts at the metadata key, and its last brace closes the activity itself, so the caller
// supplies the opening brace and the keys before metadata, including the comma.
constexpr std::string_view kDefaultTail =
    R"("metadata":{"description":null,"software":null,"software_version":null,"parameters":{}},)"
    R"("tsmk":{"compute_units":null,"storage_bytes":null,"network_bytes":null,"duration_ns":null,)"
    R"("session_ref":null,"compute_task":null,"ledger_entry":null,"niche":null}})";

// The id is set by hand because a default ActivityId is a new random one, which would make two
// calls unequal and leave no fixed text to expect.
Activity minimal() {
  Activity a;
  a.id = ActivityId("a");
  a.activity_type = ActivityType::Kind::Creation;
  a.started_at_time = types::Timestamp(5);
  return a;
}

// An activity with something in every field.
Activity full() {
  Activity a;
  // The quotes in the task end up inside the id, so the JSON writers must escape them and the
  // readers must undo it.
  a.id = ActivityId::from_task("task \"7\"");
  a.activity_type = ActivityType::custom("https://example.org/t#x");
  // This entry carries a time and the next one does not, so both states of that optional pass
  // through each format.
  a.used.push_back({entities::EntityReference::by_hash("sha256:00"), EntityRole::Kind::Input, types::Timestamp(3),
                    UsageExtent::partial(0.75).value()});
  a.used.push_back({entities::EntityReference::ById{types::BraidId("urn:braid:b")}, EntityRole::custom("prior"),
                    std::nullopt, UsageExtent::Bytes{1, 2}});
  a.was_associated_with.emplace_back(agents::Did("did:key:abc"), agents::AgentRole::Kind::Creator);
  a.was_associated_with.push_back(
      agents::AgentAssociation(agents::Did("did:web:x"), agents::AgentRole::custom("tuner"))
          .with_on_behalf_of(agents::Did("did:web:y")));
  // 2^64-1 fits neither a signed 64-bit integer nor, exactly, a double, so a detour through either
  // type would change it.
  a.started_at_time = types::Timestamp(std::numeric_limits<std::uint64_t>::max());
  // An end of 0 is a present value, distinct from null, and an end before the start is accepted.
  a.ended_at_time = types::Timestamp(0);
  // The null inside the parameter's array is data and has to come back as null, unlike a null in
  // an optional field, which means absent.
  a.metadata = {"d", "s", "1.0", {{"k", nlohmann::json::array({1, nullptr})}}};
  a.tsmk.compute_units = 1.5;
  a.tsmk.session_ref = "s-1";
  return a;
}

// Reads the three-key text and writes it back. What was left out returns as explicit empty lists,
// nulls and an empty parameters object, so the output is longer than the input.
TEST(Activity, MinimalObjectReadsWithDefaultsAndWritesAllKeys) {
  auto a = from_json_text<Activity>(kMinimalText);
  ASSERT_TRUE(a.has_value()) << a.error().to_string();
  EXPECT_EQ(*a, minimal());
  EXPECT_EQ(to_json_text(*a),
            R"({"@id":"a","@type":"Creation","used":[],"was_associated_with":[],"started_at_time":5,)"
            R"("ended_at_time":null,)" +
                std::string(kDefaultTail));
  // The in-memory value orders its members by key.
  EXPECT_EQ(to_json_value(*a).dump(),
            R"({"@id":"a","@type":"Creation","ended_at_time":null,"metadata":{"description":null,"parameters":{},)"
            R"("software":null,"software_version":null},"started_at_time":5,"tsmk":{"compute_task":null,)"
            R"("compute_units":null,"duration_ns":null,"ledger_entry":null,"network_bytes":null,"niche":null,)"
            R"("session_ref":null,"storage_bytes":null},"used":[],"was_associated_with":[]})");
  EXPECT_EQ(from_json_value<Activity>(nlohmann::json::parse(kMinimalText)), minimal());
}

// Sends both fixtures through each format and back. Comparing the read result directly with the
// activity also fails on a read error, so no separate check for success is needed.
TEST(Activity, RoundTripsInEveryShape) {
  for (const Activity& a : {minimal(), full()}) {
    SCOPED_TRACE(to_json_text(a));
    EXPECT_EQ(from_json_text<Activity>(to_json_text(a)), a);
    EXPECT_EQ(from_json_value<Activity>(to_json_value(a)), a);
    const Bytes bytes = to_compact(a);
    // The size computed in advance must match what the writer really produces.
    EXPECT_EQ(bytes.size(), compact_size(a));
    EXPECT_EQ(from_compact<Activity>(bytes), a);
    // Every shorter message runs out of input.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      // The span views the first n bytes without copying. Failing even at size - 1 shows that the
      // compact reader does not fill in absent trailing fields, as the JSON readers do.
      auto cut = from_compact<Activity>(std::span(bytes.data(), n));
      ASSERT_FALSE(cut.has_value()) << n;
      EXPECT_EQ(cut.error().message(), "io error: unexpected end of file") << n;
    }
  }
  // Through a double this would print as 18446744073709551616, one too many, so the digits show
  // that the integer is written directly.
  EXPECT_NE(to_json_text(full()).find(R"("started_at_time":18446744073709551615,)"), std::string::npos);
}

// Fixes the byte layout itself, which a round trip cannot do: a writer and reader that changed
// together would still agree with each other.
TEST(Activity, CompactLayout) {
  // In order: id length 1 and its letter, type index 0 (Creation), no used entities, no
  // associations, start time 5, and tag 0 for the absent end. The 4 zeros added next are three
  // absent metadata strings and an empty parameter map; the 8 after them are the absent tsmk
  // fields.
  Bytes expected = {1, 'a', 0, 0, 0, 5, 0};
  expected.resize(expected.size() + 4 + 8, 0);  // default metadata and family attributes
  EXPECT_EQ(to_compact(minimal()), expected);
  Activity ended = minimal();
  ended.ended_at_time = types::Timestamp(300);
  // Tag 1 marks the end as present. 300 is too large for the one-byte form, so 0xFB announces two
  // bytes, low byte first: 0x2C + 0x01 * 256 = 44 + 256 = 300.
  Bytes ended_bytes = {1, 'a', 0, 0, 0, 5, 1, 0xFB, 0x2C, 0x01};
  ended_bytes.resize(ended_bytes.size() + 12, 0);
  EXPECT_EQ(to_compact(ended), ended_bytes);

  // One byte beyond a complete activity is an error, so a message must be consumed exactly.
  Bytes extra = expected;
  extra.push_back(0);
  auto more = from_compact<Activity>(extra);
  ASSERT_FALSE(more.has_value());
  EXPECT_EQ(more.error().message(), "Slice had bytes remaining after deserialization");
  Bytes bad_type = expected;
  // Offset 2 is the type index, right after the length and letter of the id. The last valid index
  // is 38, so 39 is the first one refused.
  bad_type[2] = 39;
  auto type = from_compact<Activity>(bad_type);
  ASSERT_FALSE(type.has_value());
  EXPECT_EQ(type.error().message(), "invalid value: integer `39`, expected variant index 0 <= i < 39");
}

// Covers the object form: key order is free, unknown keys are skipped with their whole value, and
// key names are case-sensitive.
TEST(Activity, ObjectReaderRules) {
  struct Case {
    std::string text;
    std::string result;  // "ok", or the error
  };
  // Missing keys are reported at the closing brace, in field order: {} lacks three keys but names
  // @id, at column 2. A bad scalar is reported at its last character. Null is fine for
  // ended_at_time but not for used, metadata or tsmk, which may be left out yet not nulled.
  const Case cases[] = {
      {R"({"x":{"deep":[1,2]},"@type":"Creation","started_at_time":5,"@id":"a"})", "ok"},
      {R"({"@id":"a","@type":"Creation","started_at_time":5,"ended_at_time":null})", "ok"},
      {R"({"@id":"a","@type":"Creation","started_at_time":5,"Used":7})", "ok"},
      {R"({})", "missing field `@id` at line 1 column 2"},
      {R"({"@id":"a"})", "missing field `@type` at line 1 column 11"},
      {R"({"@id":"a","@type":"Creation"})", "missing field `started_at_time` at line 1 column 30"},
      {R"({"id":"a","@type":"Creation","started_at_time":5})", "missing field `@id` at line 1 column 49"},
      {R"({"@ID":"a","@type":"Creation","started_at_time":5})", "missing field `@id` at line 1 column 50"},
      {R"({"@id":"a","@type":"Creation","started_at_time":"5"})",
       "invalid type: string \"5\", expected u64 at line 1 column 51"},
      {R"({"@id":"a","@type":"Creation","started_at_time":-5})",
       "invalid value: integer `-5`, expected u64 at line 1 column 50"},
      {R"({"@id":"a","@type":"Creation","started_at_time":5.5})",
       "invalid type: floating point `5.5`, expected u64 at line 1 column 51"},
      {R"({"@id":"a","@type":"Creation","started_at_time":5,"used":null})",
       "invalid type: null, expected a sequence at line 1 column 61"},
      {R"({"@id":"a","@type":"Creation","started_at_time":5,"tsmk":null})",
       "invalid type: null, expected struct ActivityTessmark at line 1 column 61"},
      {R"({"@id":"a","@type":"Creation","started_at_time":5,"metadata":"m"})",
       "invalid type: string \"m\", expected struct ActivityMetadata at line 1 column 64"},
      {R"({"@id":1,"@type":"Creation","started_at_time":5})", "invalid type: integer `1`, expected a string at line 1 column 8"},
      {R"({"@id":"a","@type":"creation","started_at_time":5})",
       "unknown variant `creation`, expected one of `Creation`, `Import`, `Extraction`, `Generation`, "
       "`Transformation`, `Derivation`, `Aggregation`, `Filtering`, `Merge`, `Split`, `Analysis`, `Computation`, "
       "`Simulation`, `MachineLearning`, `Inference`, `Experiment`, `Observation`, `Measurement`, `Validation`, "
       "`Editing`, `Review`, `Approval`, `Publication`, `SessionStart`, `SessionCommit`, `SessionRollback`, "
       "`SliceCheckout`, `SliceReturn`, `CertificateMint`, `CertificateTransfer`, `CertificateLoan`, "
       "`CertificateReturn`, `KeyExchange`, `TrustEstablishment`, `GateEnrollment`, `CrossGateAttestation`, "
       "`MeshJoin`, `MeshLeave`, `Custom` at line 1 column 29"},
      {R"("a")", "invalid type: string \"a\", expected struct Activity at line 1 column 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = from_json_text<Activity>(c.text);
    EXPECT_EQ(a ? std::string("ok") : a.error().to_string(), c.result);
    // Accepted text must also give the minimal() values, so a new "ok" case has to spell that same
    // activity.
    if (a) {
      EXPECT_EQ(*a, minimal());
    }
  }
}

// Each of the eight keys is refused when given twice, even with equal values.
TEST(Activity, EveryKeyGivenTwiceIsADuplicate) {
  // Each value is valid by itself, so the repetition is the only possible error. The null for
  // ended_at_time matters: a reader that judged "already seen" by whether the optional holds a
  // value would miss that duplicate.
  const std::pair<std::string, std::string> members[] = {
      {"@id", R"("a")"},
      {"@type", R"("Creation")"},
      {"used", "[]"},
      {"was_associated_with", "[]"},
      {"started_at_time", "5"},
      {"ended_at_time", "null"},
      {"metadata", "{}"},
      {"tsmk", "{}"},
  };
  for (const auto& [key, value] : members) {
    SCOPED_TRACE(key);
    std::string text = "{";
    // Writes all eight members, each with a trailing comma, so the repeated one can follow
    // directly and close the object. For used the text ends in "tsmk":{},"used":[]}.
    for (const auto& [k, v] : members) text += "\"" + k + "\":" + v + ",";
    text += "\"" + key + "\":" + value + "}";
    auto a = from_json_text<Activity>(text);
    ASSERT_FALSE(a.has_value());
    // message() leaves out the line and column that to_string() adds, so the expected text does
    // not depend on where the second key falls.
    EXPECT_EQ(a.error().message(), "duplicate field `" + key + "`");
  }
}

// An activity may also be an array of its fields in order. Elements 0, 1 and 4 are required; the
// others take defaults when the array ends early.
TEST(Activity, ArrayForm) {
  struct Case {
    std::string text;
    std::string result;
  };
  // The reported length is the index of the first required element not found, not the array's
  // size. ["a","Creation"] has two elements, but the two lists default, so the reader fails at
  // index 4, the start time. ["a"] fails at index 1, the type.
  const Case cases[] = {
      {R"(["a","Creation",[],[],5])", "ok"},
      {R"(["a","Creation",[],[],5,null,{},[]])", "ok"},
      {R"(["a","Creation",[],[]])", "invalid length 4, expected struct Activity with 8 elements at line 1 column 22"},
      {R"(["a","Creation"])", "invalid length 4, expected struct Activity with 8 elements at line 1 column 16"},
      {R"(["a"])", "invalid length 1, expected struct Activity with 8 elements at line 1 column 5"},
      {"[]", "invalid length 0, expected struct Activity with 8 elements at line 1 column 2"},
      {R"(["a","Creation",[],[],5,null,{},{},1])", "trailing characters at line 1 column 36"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = from_json_text<Activity>(c.text);
    EXPECT_EQ(a ? std::string("ok") : a.error().to_string(), c.result);
    if (a) {
      EXPECT_EQ(*a, minimal());
    }
  }
  // The text reader stops at the ninth element and calls it trailing characters. The value reader
  // knows the array's size and reports 9, with no position.
  auto value = from_json_value<Activity>(nlohmann::json::parse(R"(["a","Creation",[],[],5,null,{},{},1])"));
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().to_string(), "invalid length 9, expected fewer elements in array");
  EXPECT_EQ(from_json_value<Activity>(nlohmann::json::parse(R"(["a","Creation",[],[],5])")), minimal());
}

// Two layers are checked here: the outer result says whether reading worked, the inner optional
// whether there was an activity. Null with spaces around it is a successful read of nothing.
TEST(Activity, OptionalActivityFromText) {
  auto none = from_json_text<std::optional<Activity>>(" null ");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto some = from_json_text<std::optional<Activity>>(kMinimalText);
  ASSERT_TRUE(some.has_value()) << some.error().to_string();
  EXPECT_EQ(*some, minimal());
}

TEST(ActivityId, Forms) {
  // The fixed 4 and the [89ab] are the version and variant digits of a random (version 4) UUID;
  // the hex digits must be lowercase.
  static const std::regex uuid_form(
      "urn:activity:uuid:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  // A default-constructed id is generated too, not empty.
  const ActivityId fresh = ActivityId::generate(), other;
  // 18 characters of prefix plus 36 of UUID.
  EXPECT_EQ(fresh.str().size(), 54u);
  EXPECT_TRUE(std::regex_match(fresh.str(), uuid_form)) << fresh;
  EXPECT_TRUE(std::regex_match(other.str(), uuid_form)) << other;
  EXPECT_NE(fresh, other);

  // The task text is appended unchanged, with no escaping, and an empty task leaves the bare
  // prefix.
  for (const std::string task : {"t-1", "with spaces: and \"quotes\"", ""}) {
    EXPECT_EQ(ActivityId::from_task(task).str(), "urn:activity:task:" + task);
  }
  // An explicitly empty string stays empty and does not trigger generation, unlike the default
  // constructor.
  EXPECT_EQ(ActivityId(std::string("")).str(), "");
  // debug() wraps the id in its type name and escapes quotes, while streaming writes the raw text.
  EXPECT_EQ(ActivityId("x\"y").debug(), R"(ActivityId("x\"y"))");
  std::ostringstream os;
  os << ActivityId("plain");
  EXPECT_EQ(os.str(), "plain");
}

// Clock readings around the two constructions show that the start time is taken when the builder
// is made, not when build() runs.
TEST(ActivityBuilder, BuildsFreshActivities) {
  const auto before = types::current_timestamp_nanos();
  auto first_builder = Activity::builder(ActivityType::Kind::Analysis);
  const auto between = types::current_timestamp_nanos();
  auto second_builder = ActivityBuilder(ActivityType::Kind::Analysis);
  const auto after = types::current_timestamp_nanos();

  // The bounds are inclusive because two neighbouring clock readings can be equal.
  EXPECT_GE(first_builder.started_at_time.nanos, before);
  EXPECT_LE(first_builder.started_at_time.nanos, between);
  EXPECT_GE(second_builder.started_at_time.nanos, between);
  EXPECT_LE(second_builder.started_at_time.nanos, after);

  // build() consumes the builder, so the start times had to be checked before this point.
  const Activity first = std::move(first_builder).build();
  const Activity second = std::move(second_builder).build();
  EXPECT_NE(first.id, second.id);
  EXPECT_TRUE(first.id.str().starts_with(ActivityId::kUuidPrefix));
  EXPECT_EQ(first.activity_type, ActivityType(ActivityType::Kind::Analysis));
  EXPECT_TRUE(first.used.empty());
  EXPECT_TRUE(first.was_associated_with.empty());
  EXPECT_FALSE(first.ended_at_time.has_value());
  EXPECT_EQ(first.metadata, ActivityMetadata{});
  EXPECT_EQ(first.tsmk, ActivityTessmark{});
}

// Mixes direct field writes with chained setters to show that both reach the built activity.
TEST(ActivityBuilder, SettersAndDirectFields) {
  const UsedEntity a{entities::EntityReference::by_hash("sha256:aa"), EntityRole::Kind::Input, std::nullopt,
                     std::nullopt};
  const UsedEntity b{entities::EntityReference::by_hash("sha256:bb"), EntityRole::Kind::Template, std::nullopt,
                     UsageExtent()};
  const agents::AgentAssociation creator(agents::Did("did:key:c"), agents::AgentRole::Kind::Creator);
  const agents::AgentAssociation owner(agents::Did("did:key:o"), agents::AgentRole::Kind::Owner);

  auto builder = Activity::builder(ActivityType::custom("t"));
  builder.started_at_time = types::Timestamp(10);
  builder.ended_at_time = types::Timestamp(5);  // nothing ties the end to the start
  builder.tsmk.compute_units = 2.0;
  builder.tsmk.niche = "n";
  // Repeating a setter shows its rule: uses() and associated_with() append in call order, while
  // metadata() and session_ref() keep only the last value.
  const Activity built = std::move(builder)
                             .uses(a)
                             .associated_with(creator)
                             .metadata({"first", std::nullopt, std::nullopt, {}})
                             .uses(b)
                             .session_ref("s-1")
                             .associated_with(owner)
                             .metadata({std::nullopt, "sw", std::nullopt, {{"p", 1}}})
                             .session_ref("s-2")
                             .build();
  EXPECT_EQ(built.used, (std::vector<UsedEntity>{a, b}));
  EXPECT_EQ(built.was_associated_with, (std::vector<agents::AgentAssociation>{creator, owner}));
  // The description "first" is gone because metadata() replaces the whole record and does not
  // merge it field by field.
  EXPECT_EQ(built.metadata, (ActivityMetadata{std::nullopt, "sw", std::nullopt, {{"p", 1}}}));
  EXPECT_EQ(built.started_at_time, types::Timestamp(10));
  EXPECT_EQ(built.ended_at_time, types::Timestamp(5));
  // compute_units and niche were written directly before the chain, so their presence shows that
  // session_ref() changes one field and leaves the rest of tsmk alone.
  ActivityTessmark tsmk;
  tsmk.compute_units = 2.0;
  tsmk.niche = "n";
  tsmk.session_ref = "s-2";
  EXPECT_EQ(built.tsmk, tsmk);

  // A built activity is a plain value.
  Activity changed = built;
  // Copying keeps the id, so after these edits the two activities share an id yet compare unequal:
  // equality looks at the contents too.
  changed.started_at_time = types::Timestamp(1);
  changed.tsmk.compute_units = 4.0;
  EXPECT_EQ(changed.id, built.id);
  EXPECT_NE(changed, built);
}

// The debug form uses member names such as id where JSON has @id, and None where JSON has null.
TEST(Activity, DebugListsTheFieldsInOrder) {
  std::ostringstream os;
  os << minimal();
  EXPECT_EQ(os.str(),
            R"(Activity { id: ActivityId("a"), activity_type: Creation, used: [], was_associated_with: [], )"
            R"(started_at_time: 5, ended_at_time: None, metadata: ActivityMetadata { description: None, )"
            R"(software: None, software_version: None, parameters: {} }, tsmk: ActivityTessmark { )"
            R"(compute_units: None, storage_bytes: None, network_bytes: None, duration_ns: None, )"
            R"(session_ref: None, compute_task: None, ledger_entry: None, niche: None } })");
}

}  // namespace
}  // namespace corvane::core::activities

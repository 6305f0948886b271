/*
 * Covers the privacy records from their encodings up to their decisions. Small helpers turn a
 * failed read into its message, and the tests use them to hold the JSON value reader, the JSON
 * text reader and the compact reader to exact wording. Consent details, enums, visibility and
 * retention are checked alone first, then together inside PrivacyMetadata, whose defaults,
 * builder, access check and processing check follow. sample_consent() is shared, so changing it
 * alters the expected JSON and bytes in several tests.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <nlohmann/json.hpp>

#include "corvane-core/encoding/api.hpp"
#include "round_trip.hpp"
#include "corvane-core/privacy/consent_details.hpp"
#include "corvane-core/privacy/privacy_metadata.hpp"
#include "corvane-core/privacy/privacy_metadata_builder.hpp"

namespace corvane::core::privacy {
namespace {

using agents::Did;
using encoding::compact::Bytes;

// Returns the refusal text, or "<read>" when the input was accepted, so an unexpected success
// shows up as a plain mismatch. The text is parsed by nlohmann::json first, so it must be
// well-formed JSON: a syntax error would throw instead of returning a message.
template <class T>
std::string value_error(std::string_view text) {
  auto v = encoding::from_json_value<T>(nlohmann::json::parse(text));
  return v ? "<read>" : v.error().to_string();
}
// Reads straight from the text, so the message ends with the line and column where reading
// stopped.
template <class T>
std::string text_error(std::string_view text) {
  auto v = encoding::from_json_text<T>(text);
  return v ? "<read>" : v.error().to_string();
}
// Bytes carry no line or column, so the message is compared without any position.
template <class T>
std::string compact_error(const Bytes& bytes) {
  auto v = encoding::from_compact<T>(bytes);
  return v ? "<read>" : v.error().to_string();
}
// The value reader's message, and the text reader's same message before its position.
template <class T>
void expect_refused(std::string_view json, const std::string& message) {
  EXPECT_EQ(value_error<T>(json), message) << json;
  // The 9 is the length of " at line ", so the check proves that a position follows without fixing
  // its numbers. If the input is accepted, "<read>" is shorter than the expected text and the
  // comparison fails.
  EXPECT_EQ(text_error<T>(json).substr(0, message.size() + 9), message + " at line ") << json;
}

// The purposes are free strings rather than ProcessingType values: "x" names no variant and is
// still kept.
ConsentDetails sample_consent() {
  return ConsentDetails{SystemTimeSecs{1700000000}, ConsentMechanism::ContractNecessity, "v2", {"Analytics", "x"}};
}

TEST(ConsentDetails, ShapesAndReaders) {
  const ConsentDetails c = sample_consent();
  EXPECT_EQ(encoding::to_json_text(c),
            R"({"obtained_at":1700000000,"mechanism":"ContractNecessity","policy_version":"v2","purposes":["Analytics","x"]})");
  // The time 1700000000 is 0x6553f100, written as the marker 0xfc and four bytes with the lowest
  // first. Next come mechanism index 2, the length and text of "v2", the count of purposes, and
  // each purpose with its own length.
  EXPECT_EQ(encoding::to_compact(c),
            (Bytes{0xfc, 0x00, 0xf1, 0x53, 0x65, 2, 2, 'v', '2', 2, 9, 'A', 'n', 'a', 'l', 'y', 't', 'i', 'c', 's', 1, 'x'}));
  testing::expect_round_trip(c);
  // Time zero, an empty version and an empty list are valid content here, distinct from missing
  // fields, which are refused below.
  const ConsentDetails empty{SystemTimeSecs{0}, ConsentMechanism::ExplicitOptIn, "", {}};
  EXPECT_EQ(encoding::to_json_text(empty),
            R"({"obtained_at":0,"mechanism":"ExplicitOptIn","policy_version":"","purposes":[]})");
  testing::expect_round_trip(empty);
  // The value reader also takes the record as an array in field order, and a variant without
  // payload as an object holding null.
  EXPECT_EQ(encoding::from_json_value<ConsentDetails>(nlohmann::json::parse(R"([0,{"ExplicitOptIn":null},"",[]])")),
            empty);

  const std::string mechanisms = "`ExplicitOptIn`, `ImplicitAction`, `ContractNecessity`, `LegalObligation`";
  // When several fields are missing, the first in field order is named: the second case lacks
  // three and reports `obtained_at`. A negative number is an invalid value, while a fraction is an
  // invalid type.
  const std::pair<std::string_view, std::string> refused[] = {
      {R"({"obtained_at":0,"mechanism":"ExplicitOptIn","policy_version":""})", "missing field `purposes`"},
      {R"({"mechanism":"ExplicitOptIn"})", "missing field `obtained_at`"},
      {R"([0,"ExplicitOptIn",""])", "invalid length 3, expected struct ConsentDetails with 4 elements"},
      {R"({"obtained_at":0,"mechanism":"explicit_opt_in","policy_version":"","purposes":[]})",
       "unknown variant `explicit_opt_in`, expected one of " + mechanisms},
      {R"({"obtained_at":-1,"mechanism":"ExplicitOptIn","policy_version":"","purposes":[]})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"obtained_at":1.5,"mechanism":"ExplicitOptIn","policy_version":"","purposes":[]})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"obtained_at":0,"mechanism":"ExplicitOptIn","policy_version":"","purposes":["a",3]})",
       "invalid type: integer `3`, expected a string"},
      {R"(7)", "invalid type: integer `7`, expected struct ConsentDetails"},
  };
  for (const auto& [json, message] : refused) expect_refused<ConsentDetails>(json, message);
  // One element too many is refused as well. Only the value reader's wording is checked for this
  // case.
  EXPECT_EQ(value_error<ConsentDetails>(R"([0,"ExplicitOptIn","",[],1])"),
            "invalid length 5, expected fewer elements in array");
}

TEST(ConsentAndProcessingEnums, NamesAndIndices) {
  // The order matters: the position in this array is the byte expected in compact form, and
  // names[] runs in parallel with it.
  const ProcessingType all[] = {ProcessingType::Attribution, ProcessingType::RewardCalculation,
                                ProcessingType::Analytics, ProcessingType::ThirdPartySharing, ProcessingType::All};
  const std::string_view names[] = {"Attribution", "RewardCalculation", "Analytics", "ThirdPartySharing", "All"};
  for (std::size_t i = 0; i < 5; ++i) {
    std::string quoted(names[i]);
    // The expected JSON is the bare name with a quote added at either end, which works because
    // none of the names needs escaping.
    quoted.insert(quoted.begin(), '"');
    quoted.push_back('"');
    EXPECT_EQ(encoding::to_json_text(all[i]), quoted);
    EXPECT_EQ(encoding::to_compact(all[i]), Bytes{static_cast<std::uint8_t>(i)});
    testing::expect_round_trip(all[i]);
  }
  testing::expect_round_trip(ConsentMechanism::LegalObligation);
  EXPECT_EQ(encoding::to_compact(ConsentMechanism::LegalObligation), Bytes{3});

  const std::string types = "one of `Attribution`, `RewardCalculation`, `Analytics`, `ThirdPartySharing`, `All`";
  for (const auto* bad : {"\"analytics\"", "\"third_party_sharing\"", "\"ALL\""}) {
    // Parsing the literal strips its quotes, since the message shows the bare name.
    expect_refused<ProcessingType>(bad, "unknown variant `" + nlohmann::json::parse(bad).get<std::string>() +
                                            "`, expected " + types);
  }
  expect_refused<ConsentMechanism>("\"explicitOptIn\"",
                                   "unknown variant `explicitOptIn`, expected one of `ExplicitOptIn`, "
                                   "`ImplicitAction`, `ContractNecessity`, `LegalObligation`");
  EXPECT_EQ(value_error<ProcessingType>("true"), "invalid type: boolean `true`, expected string or map");
  // Five variants make 4 the last index, so 5 is the first one refused; ConsentMechanism has four
  // and refuses 4.
  EXPECT_EQ(compact_error<ProcessingType>({5}), "invalid value: integer `5`, expected variant index 0 <= i < 5");
  EXPECT_EQ(compact_error<ConsentMechanism>({4}), "invalid value: integer `4`, expected variant index 0 <= i < 4");
}

TEST(PrivacyLevelAndRetention, EveryVariantInBothShapes) {
  struct Case {
    // One record carries both values under test, so each can be checked alone and then inside the
    // whole record.
    PrivacyMetadata meta;  // visibility and retention under test
    std::string_view visibility_json, retention_json;
    Bytes visibility_bytes, retention_bytes;
  };
  // Leaves the other fields at their defaults. Callers may pass a bare Kind, which converts to
  // PrivacyLevel, but the variant with a field list comes from its own factory.
  auto with = [](PrivacyLevel l, RetentionPolicy r) {
    PrivacyMetadata m;
    m.visibility = std::move(l);
    m.retention = std::move(r);
    return m;
  };
  // Visibility names are lower case in JSON, while retention names keep their capitals. Compact
  // integers grow with the value: 0 and 9 take one byte, 251 takes the marker 0xfb and two bytes
  // (0xfb, 0x00), and the largest 64-bit value takes 0xfd and eight bytes. That largest value must
  // also survive JSON, where passing through a double would lose digits.
  const Case cases[] = {
      {with(PrivacyLevel::Kind::Public, RetentionPolicy::indefinite()), R"("public")", R"("Indefinite")", {0}, {0}},
      {with(PrivacyLevel::Kind::Authenticated, RetentionPolicy::duration(0)), R"("authenticated")",
       R"({"Duration":0})", {1}, {1, 0}},
      {with(PrivacyLevel::Kind::Private, RetentionPolicy::until(251)), R"("private")", R"({"Until":251})", {2},
       {2, 0xfb, 0xfb, 0x00}},
      {with(PrivacyLevel::Kind::Encrypted, RetentionPolicy::until_orphaned()), R"("encrypted")",
       R"("UntilOrphaned")", {3}, {3}},
      {with(PrivacyLevel::anonymized_public({"name", "email"}), RetentionPolicy::legal_hold("court", 9)),
       R"({"anonymized_public":{"anonymized_fields":["name","email"]}})",
       R"({"LegalHold":{"reason":"court","placed_at":9}})",
       {4, 2, 4, 'n', 'a', 'm', 'e', 5, 'e', 'm', 'a', 'i', 'l'},
       {4, 5, 'c', 'o', 'u', 'r', 't', 9}},
      {with(PrivacyLevel::anonymized_public({}), RetentionPolicy::duration(UINT64_MAX)),
       R"({"anonymized_public":{"anonymized_fields":[]}})", R"({"Duration":18446744073709551615})", {4, 0},
       {1, 0xfd, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.visibility_json);
    EXPECT_EQ(encoding::to_json_text(c.meta.visibility), c.visibility_json);
    EXPECT_EQ(encoding::to_json_text(c.meta.retention), c.retention_json);
    EXPECT_EQ(encoding::to_compact(c.meta.visibility), c.visibility_bytes);
    EXPECT_EQ(encoding::to_compact(c.meta.retention), c.retention_bytes);
    testing::expect_round_trip(c.meta.visibility);
    testing::expect_round_trip(c.meta.retention);
    // Inside the record the two variable-length values follow one another, so a reader that took
    // too many or too few bytes for the first would spoil the second.
    testing::expect_round_trip(c.meta);
  }
  // Payloads in their array form, and unit variants as {"Name": null}.
  EXPECT_EQ(encoding::from_json_text<PrivacyLevel>(R"({"anonymized_public":[["a"]]})"),
            PrivacyLevel::anonymized_public({"a"}));
  EXPECT_EQ(encoding::from_json_text<RetentionPolicy>(R"({"LegalHold":["r",1]})"),
            RetentionPolicy::legal_hold("r", 1));
  EXPECT_EQ(encoding::from_json_value<PrivacyLevel>(nlohmann::json::parse(R"({"private":null})")),
            PrivacyLevel(PrivacyLevel::Kind::Private));
  EXPECT_EQ(encoding::from_json_text<RetentionPolicy>(R"({"UntilOrphaned":null})"),
            RetentionPolicy::until_orphaned());
}

TEST(PrivacyLevelAndRetention, ReadersRefuseBadInput) {
  const std::string levels = "one of `public`, `authenticated`, `private`, `encrypted`, `anonymized_public`";
  const std::string policies = "one of `Indefinite`, `Duration`, `Until`, `UntilOrphaned`, `LegalHold`";
  // Names must match in case. A variant with a payload cannot be given by its name alone, and the
  // message says which kind of payload was expected.
  expect_refused<PrivacyLevel>(R"("Private")", "unknown variant `Private`, expected " + levels);
  expect_refused<PrivacyLevel>(R"("anonymized_public")", "invalid type: unit variant, expected struct variant");
  expect_refused<PrivacyLevel>(R"({"anonymized_public":{}})", "missing field `anonymized_fields`");
  expect_refused<RetentionPolicy>(R"("indefinite")", "unknown variant `indefinite`, expected " + policies);
  expect_refused<RetentionPolicy>(R"("Duration")", "invalid type: unit variant, expected newtype variant");
  expect_refused<RetentionPolicy>(R"("LegalHold")", "invalid type: unit variant, expected struct variant");
  expect_refused<RetentionPolicy>(R"({"LegalHold":{"reason":"r"}})", "missing field `placed_at`");
  expect_refused<RetentionPolicy>(R"({"Duration":-5})", "invalid value: integer `-5`, expected u64");
  expect_refused<RetentionPolicy>(R"({"Until":"soon"})", "invalid type: string \"soon\", expected u64");
  // The position is where the repeated key ends: column 35 is the closing quote of the second
  // "reason".
  EXPECT_EQ(text_error<RetentionPolicy>(R"({"LegalHold":{"reason":"r","reason":"s","placed_at":1}})"),
            "duplicate field `reason` at line 1 column 35");
  // Array forms of the payloads are read from text only; a short one names the variant.
  EXPECT_EQ(text_error<RetentionPolicy>(R"({"LegalHold":["r"]})"),
            "invalid length 1, expected struct variant RetentionPolicy::LegalHold with 2 elements at line 1 column 18");
  EXPECT_EQ(text_error<PrivacyLevel>(R"({"anonymized_public":[]})"),
            "invalid length 0, expected struct variant PrivacyLevel::AnonymizedPublic with 1 element at line 1 "
            "column 23");
  EXPECT_EQ(value_error<RetentionPolicy>(R"({"LegalHold":["r",1]})"),
            "invalid type: sequence, expected struct variant");

  // The first byte selects the visibility. A 5 there fails at once; in the second input 0 is read
  // as public and the 5 is then refused as a retention index. The message is the same, so the
  // label tells the two cases apart.
  for (const auto& [bytes, what] : {std::pair{Bytes{5}, "level"}, std::pair{Bytes{0, 5}, "retention"}}) {
    EXPECT_EQ(compact_error<PrivacyMetadata>(bytes), "invalid value: integer `5`, expected variant index 0 <= i < 5")
        << what;
  }
  // The bytes give variant 4 and the string "r", then end before placed_at. Only the 9 characters
  // of "io error:" are compared, leaving the rest of the message open.
  EXPECT_EQ(compact_error<RetentionPolicy>({4, 1, 'r'}).substr(0, 9), "io error:");
}

TEST(PrivacyMetadata, DefaultRecordAndReading) {
  const PrivacyMetadata def;
  EXPECT_EQ(encoding::to_json_text(def),
            R"({"visibility":"public","retention":"Indefinite","consent_obtained":false,"consent_details":null,)"
            R"("granted_access":[],"processing_restrictions":[],"derivation_allowed":false})");
  // Seven zeros, one per field: two variant indices, false, the mark for no consent details, two
  // empty list lengths, and false.
  EXPECT_EQ(encoding::to_compact(def), (Bytes{0, 0, 0, 0, 0, 0, 0}));
  testing::expect_round_trip(def);

  PrivacyMetadata private_only;
  private_only.visibility = PrivacyLevel::Kind::Private;
  PrivacyMetadata with_consent;
  // Set directly on the record, so consent_obtained stays false; the builder, in contrast, sets
  // the flag along with the details.
  with_consent.consent_details = sample_consent();

  struct Read {
    std::string_view json;
    PrivacyMetadata expected;
  };
  // Any field may be left out in JSON, in object or array form. Keys are matched with case and
  // unknown ones are ignored, so "Visibility" and "DERIVATION_ALLOWED" leave the defaults in place
  // without an error.
  const Read reads[] = {
      {"{}", def},
      {"[]", def},
      {R"({"visibility":"private"})", private_only},
      {R"(["private"])", private_only},
      {R"({"Visibility":"private","DERIVATION_ALLOWED":true})", def},
      {R"({"consent_details":null})", def},
      {R"({"consent_details":{"obtained_at":1700000000,"mechanism":"ContractNecessity","policy_version":"v2",)"
       R"("purposes":["Analytics","x"]}})",
       with_consent},
  };
  for (const auto& r : reads) {
    EXPECT_EQ(encoding::from_json_text<PrivacyMetadata>(r.json), r.expected) << r.json;
    EXPECT_EQ(encoding::from_json_value<PrivacyMetadata>(nlohmann::json::parse(r.json)), r.expected) << r.json;
  }
  // Reading consent details does not turn the flag on; the two fields are stored independently.
  EXPECT_FALSE(with_consent.consent_obtained);

  // Defaults stand in for missing fields, not for null: a boolean or a list given as null is
  // refused, whereas the optional consent_details accepts it.
  const std::pair<std::string_view, std::string> refused[] = {
      {R"({"consent_obtained":null})", "invalid type: null, expected a boolean"},
      {R"({"granted_access":null})", "invalid type: null, expected a sequence"},
      {R"({"visibility":"Public"})",
       "unknown variant `Public`, expected one of `public`, `authenticated`, `private`, `encrypted`, "
       "`anonymized_public`"},
      {R"({"retention":"until_orphaned"})",
       "unknown variant `until_orphaned`, expected one of `Indefinite`, `Duration`, `Until`, `UntilOrphaned`, "
       "`LegalHold`"},
      {R"({"processing_restrictions":["analytics"]})",
       "unknown variant `analytics`, expected one of `Attribution`, `RewardCalculation`, `Analytics`, "
       "`ThirdPartySharing`, `All`"},
      {R"("private")", "invalid type: string \"private\", expected struct PrivacyMetadata"},
  };
  for (const auto& [json, message] : refused) expect_refused<PrivacyMetadata>(json, message);
  // The two readers describe a null variant differently, so expect_refused, which expects one
  // shared message, cannot serve here.
  EXPECT_EQ(text_error<PrivacyMetadata>(R"({"visibility":null})"),
            "invalid type: null, expected enum PrivacyLevel at line 1 column 18");
  EXPECT_EQ(value_error<PrivacyMetadata>(R"({"visibility":null})"), "invalid type: null, expected string or map");
  // The record has seven fields, so the eighth element is the surplus one.
  EXPECT_EQ(value_error<PrivacyMetadata>(R"(["public","Indefinite",false,null,[],[],false,1])"),
            "invalid length 8, expected fewer elements in array");
  // Repeating a key is refused even when both values agree.
  EXPECT_EQ(text_error<PrivacyMetadata>(R"({"derivation_allowed":true,"derivation_allowed":true})"),
            "duplicate field `derivation_allowed` at line 1 column 47");

  // The compact shape has no defaults: a record cut short is refused.
  const Bytes cut = {0, 0, 0, 0, 0, 0};
  // One byte short of the seven in the default record, so the final field, derivation_allowed, has
  // nothing to read. JSON would have filled it in.
  EXPECT_EQ(compact_error<PrivacyMetadata>(cut).substr(0, 9), "io error:");
}

TEST(PrivacyMetadata, FullRecordRoundTrips) {
  // The same identity is granted twice on purpose: both entries have to appear in the output
  // below.
  PrivacyMetadata full = PrivacyMetadataBuilder()
                             .visibility(PrivacyLevel::anonymized_public({"f"}))
                             .retention(RetentionPolicy::legal_hold("hold", 42))
                             .consent_details(sample_consent())
                             .grant_access(Did("did:key:a"))
                             .grant_access(Did("did:key:a"))
                             .restrict_processing(ProcessingType::Analytics)
                             .build();
  // This flag is set after build(), so the expected JSON has true for it as well as for
  // consent_obtained, which comes from the consent_details() step.
  full.derivation_allowed = true;
  // Keys come out in alphabetical order because nlohmann::json stores objects sorted by default,
  // unlike the direct text writer, which follows field order.
  EXPECT_EQ(encoding::to_json_value(full).dump(),
            R"({"consent_details":{"mechanism":"ContractNecessity","obtained_at":1700000000,"policy_version":"v2",)"
            R"("purposes":["Analytics","x"]},"consent_obtained":true,"derivation_allowed":true,)"
            R"("granted_access":["did:key:a","did:key:a"],"processing_restrictions":["Analytics"],)"
            R"("retention":{"LegalHold":{"placed_at":42,"reason":"hold"}},)"
            R"("visibility":{"anonymized_public":{"anonymized_fields":["f"]}}})");
  testing::expect_round_trip(full);
}

TEST(PrivacyMetadata, Builder) {
  // Repeating a step has two meanings: a second visibility() replaces the first, so Encrypted
  // wins, while grant_access() adds another entry without removing duplicates.
  const PrivacyMetadata m = PrivacyMetadataBuilder()
                                .visibility(PrivacyLevel::Kind::Private)
                                .visibility(PrivacyLevel::Kind::Encrypted)
                                .consent_details(sample_consent())
                                .grant_access(Did("did:key:b"))
                                .grant_access(Did("did:key:b"))
                                .restrict_processing(ProcessingType::All)
                                .retention(RetentionPolicy::duration(60))
                                .build();
  EXPECT_EQ(m.visibility, PrivacyLevel(PrivacyLevel::Kind::Encrypted));
  // No step sets the flag by itself; supplying consent details is enough to turn it on.
  EXPECT_TRUE(m.consent_obtained);
  EXPECT_EQ(m.consent_details, sample_consent());
  EXPECT_EQ(m.granted_access, (std::vector<Did>{Did("did:key:b"), Did("did:key:b")}));
  EXPECT_EQ(m.processing_restrictions, std::vector<ProcessingType>{ProcessingType::All});
  EXPECT_EQ(m.retention, RetentionPolicy::duration(60));
  EXPECT_FALSE(m.derivation_allowed);
  // A builder with no steps taken yields the default record, so it adds no settings of its own.
  EXPECT_EQ(PrivacyMetadataBuilder().build(), PrivacyMetadata{});
}

TEST(PrivacyMetadata, HasAccess) {
  const Did owner("did:key:owner"), granted("did:key:friend"), other("did:key:other");
  // At these levels a stranger gets in without any grant. Authenticated is among them: has_access
  // receives only two identities and no sign-in state.
  const PrivacyLevel everyone[] = {PrivacyLevel::Kind::Public, PrivacyLevel::Kind::Authenticated,
                                   PrivacyLevel::anonymized_public({"x"})};
  for (const auto& level : everyone) {
    PrivacyMetadata m;
    m.visibility = level;
    EXPECT_TRUE(m.has_access(other, owner)) << level;
  }
  for (const auto kind : {PrivacyLevel::Kind::Private, PrivacyLevel::Kind::Encrypted}) {
    PrivacyMetadata m;
    m.visibility = kind;
    // The first argument is who asks and the second is the owner. The owner needs no entry in
    // granted_access.
    EXPECT_TRUE(m.has_access(owner, owner));
    EXPECT_FALSE(m.has_access(granted, owner)) << "nobody granted yet";
    m.granted_access = {granted};
    EXPECT_TRUE(m.has_access(granted, owner));
    EXPECT_FALSE(m.has_access(other, owner));
    // Identities are compared exactly: a change of case or a trailing space makes a different one,
    // for a grant as well as for the owner.
    EXPECT_FALSE(m.has_access(Did("did:key:FRIEND"), owner));
    EXPECT_FALSE(m.has_access(Did("did:key:Owner"), owner));
    EXPECT_FALSE(m.has_access(Did("did:key:friend "), owner));
  }
}

TEST(PrivacyMetadata, IsProcessingRestricted) {
  const ProcessingType purposes[] = {ProcessingType::Attribution, ProcessingType::RewardCalculation,
                                     ProcessingType::Analytics, ProcessingType::ThirdPartySharing,
                                     ProcessingType::All};
  struct Case {
    std::vector<ProcessingType> list;
    std::array<bool, 5> restricted;  // per purpose, in the order above
  };
  // Listing All restricts the other purposes too, but not the reverse: with only Analytics listed,
  // a query for All gives false.
  const Case cases[] = {
      {{ProcessingType::All}, {true, true, true, true, true}},
      {{ProcessingType::Analytics}, {false, false, true, false, false}},
      {{}, {false, false, false, false, false}},
      {{ProcessingType::Attribution}, {true, false, false, false, false}},
      {{ProcessingType::ThirdPartySharing, ProcessingType::All}, {true, true, true, true, true}},
  };
  for (const auto& c : cases) {
    PrivacyMetadata m;
    m.processing_restrictions = c.list;
    for (std::size_t i = 0; i < 5; ++i) {
      // The record and the purpose are printed on failure, since the loop index alone would not
      // identify the case.
      EXPECT_EQ(m.is_processing_restricted(purposes[i]), c.restricted[i]) << m << " / " << purposes[i];
    }
  }
}

TEST(SystemTimeSecs, FromSystemTime) {
  using std::chrono::milliseconds;
  using std::chrono::system_clock;
  const system_clock::time_point epoch{};
  EXPECT_EQ(SystemTimeSecs::from(epoch).secs, 0u);
  // Parts of a second are dropped rather than rounded, so 1999 ms gives 1.
  EXPECT_EQ(SystemTimeSecs::from(epoch + milliseconds(1999)).secs, 1u);
  // Times before the epoch become 0, whether by a millisecond or by a year; converted straight to
  // an unsigned count they would wrap to a huge number.
  EXPECT_EQ(SystemTimeSecs::from(epoch - milliseconds(1)).secs, 0u);
  EXPECT_EQ(SystemTimeSecs::from(epoch - std::chrono::hours(24 * 365)).secs, 0u);
  EXPECT_EQ(SystemTimeSecs::from(epoch + std::chrono::seconds(1700000000)).secs, 1700000000u);
}

// Debug text differs from JSON: the level is printed as Public instead of "public", the duration
// shows its wrapper type, and absent consent details read None. Fields keep the order of the JSON
// text.
TEST(PrivacyMetadata, DebugText) {
  PrivacyMetadata m;
  m.retention = RetentionPolicy::duration(5);
  m.granted_access = {Did("did:a")};
  std::ostringstream os;
  os << m;
  EXPECT_EQ(os.str(),
            R"(PrivacyMetadata { visibility: Public, retention: Duration(DurationSecs(5)), consent_obtained: false, )"
            R"(consent_details: None, granted_access: [Did("did:a")], processing_restrictions: [], )"
            R"(derivation_allowed: false })");
}

}  // namespace
}  // namespace corvane::core::privacy

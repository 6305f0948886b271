/*
 * Checks how contribution records and the session contributions that hold them are read from JSON,
 * either as objects with named fields or as arrays with fields by position. Most cases parse the
 * text into a JSON value and convert that, then compare the fields or the exact error message. The
 * duplicate-key cases must decode straight from text, because a parsed object keeps one entry per
 * key.
 */
#include <gtest/gtest.h>

#include <string>
#include <nlohmann/json.hpp>

#include "corvane-core/contributions/contribution_record.hpp"
#include "corvane-core/contributions/session_contribution.hpp"
#include "corvane-core/encoding/api.hpp"

namespace corvane::core::contributions {
namespace {

using nlohmann::json;

// json::parse throws on malformed text, so the inputs have to be well-formed JSON; the errors
// compared in these tests come from the conversion that follows.
template <class T>
encoding::Decoded<T> read(std::string_view text) {
  return encoding::from_json_value<T>(json::parse(text));
}
// A read that succeeds comes back as "<read>", so a case that should have been refused shows up as
// a plain text mismatch instead of asking for an error that does not exist.
template <class T>
std::string error_of(std::string_view text) {
  auto v = read<T>(text);
  return v ? "<read>" : v.error().to_string();
}

// Holds just the three fields that have no default. The session tests embed this same text, so it
// must stay in step with minimal().
constexpr std::string_view kMinimal = R"({"agent":"did:key:a","role":"Creator","content_hash":"sha256:00"})";

ContributionRecord minimal() {
  ContributionRecord c;
  c.agent = agents::Did("did:key:a");
  c.role = agents::AgentRole::creator();
  c.content_hash = types::ContentHash("sha256:00");
  return c;
}

TEST(ContributionRecord, ReadsObjectsWithDefaults) {
  EXPECT_EQ(default_mime_type(), "application/octet-stream");
  auto c = read<ContributionRecord>(kMinimal);
  ASSERT_TRUE(c.has_value()) << c.error().to_string();
  EXPECT_EQ(*c, minimal());
  EXPECT_EQ(c->mime_type, "application/octet-stream");
  EXPECT_EQ(c->size, 0u);
  EXPECT_EQ(c->timestamp, types::Timestamp(0));
  EXPECT_FALSE(c->description || c->source_ambrel || c->session_id);
  EXPECT_TRUE(c->domain.empty());

  // The keys stand in no required order, an unknown key is skipped, and a null description reads
  // as absent. The timestamp is 2^64 - 1, the largest value the field takes.
  auto full = read<ContributionRecord>(
      R"({"domain":{"n":1.5,"s":"x","a":[1,null],"o":{"k":false},"z":null},"session_id":"s1",)"
      R"("source_ambrel":"morvish","description":null,"timestamp":18446744073709551615,"size":42,)"
      R"("mime_type":"text/plain","content_hash":"not a hash","role":{"Custom":"Scribe"},"agent":"anyone",)"
      R"("unknown":[{}]})");
  ASSERT_TRUE(full.has_value()) << full.error().to_string();
  // Neither the agent nor the content hash is checked for its form on reading: "anyone" and "not a
  // hash" are kept as given.
  EXPECT_EQ(full->agent, agents::Did("anyone"));
  EXPECT_EQ(full->role, agents::AgentRole::custom("Scribe"));
  EXPECT_EQ(full->content_hash, types::ContentHash("not a hash"));
  EXPECT_EQ(full->mime_type, "text/plain");
  EXPECT_EQ(full->size, 42u);
  EXPECT_EQ(full->timestamp, types::Timestamp(UINT64_MAX));
  EXPECT_EQ(full->description, std::nullopt);
  EXPECT_EQ(full->source_ambrel, "morvish");
  EXPECT_EQ(full->session_id, "s1");
  // The null under "z" must survive as an entry of the map, unlike the null description, which
  // becomes an absent value.
  EXPECT_EQ(json(full->domain), json::parse(R"({"n":1.5,"s":"x","a":[1,null],"o":{"k":false},"z":null})"));
}

TEST(ContributionRecord, ReadsArrays) {
  // Nine elements are enough because the tenth, the domain, defaults to an empty map. The optional
  // fields before it still need an explicit null to hold their place.
  auto nine = read<ContributionRecord>(R"(["did:key:a","Creator","sha256:00","text/plain",1,2,"d",null,null])");
  ASSERT_TRUE(nine.has_value()) << nine.error().to_string();
  EXPECT_EQ(nine->mime_type, "text/plain");
  EXPECT_EQ(nine->description, "d");
  EXPECT_TRUE(nine->domain.empty());
  auto ten = read<ContributionRecord>(
      R"(["did:key:a","Creator","sha256:00","application/octet-stream",0,0,null,null,null,{"k":[]}])");
  ASSERT_TRUE(ten.has_value()) << ten.error().to_string();
  EXPECT_EQ(ten->domain.at("k"), json::array());
}

TEST(ContributionRecord, RefusesBadInput) {
  const std::string length = ", expected struct ContributionRecord with 10 elements";
  // Missing fields are reported in the order agent, role, content_hash, whatever the input holds.
  // A default stands in for an absent field only, so an explicit null for mime_type, size,
  // timestamp or domain is a type error. In arrays, a short input fails at the first position
  // without a default: three elements give "invalid length 6", since positions 3 to 5 are filled
  // by defaults and position 6, the description, is not.
  const std::pair<std::string_view, std::string> cases[] = {
      {R"({"agent":"did:key:a"})", "missing field `role`"},
      {R"({"size":1})", "missing field `agent`"},
      {R"({"role":"Creator"})", "missing field `agent`"},
      {R"({"agent":"a","role":"Creator"})", "missing field `content_hash`"},
      {R"({"agent":"a","role":"Creator","content_hash":"h","mime_type":null})",
       "invalid type: null, expected a string"},
      {R"({"agent":"a","role":"Creator","content_hash":"h","size":null})", "invalid type: null, expected u64"},
      {R"({"agent":"a","role":"Creator","content_hash":"h","timestamp":null})", "invalid type: null, expected u64"},
      {R"({"agent":"a","role":"Creator","content_hash":"h","domain":null})", "invalid type: null, expected a map"},
      {R"({"agent":"a","role":"Creator","content_hash":"h","domain":[]})", "invalid type: sequence, expected a map"},
      {R"({"agent":"a","role":"Creator","content_hash":"h","size":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"agent":"a","role":"Creator","content_hash":"h","size":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"agent":"a","role":"creator","content_hash":"h"})",
       "unknown variant `creator`, expected one of `Creator`, `Contributor`, `Publisher`, `Validator`, "
       "`DataProvider`, `ComputeProvider`, `StorageProvider`, `Orchestrator`, `Curator`, `Transformer`, `Owner`, "
       "`Custom`"},
      {R"({"agent":5,"role":"Creator","content_hash":"h"})", "invalid type: integer `5`, expected a string"},
      {R"([])", "invalid length 0" + length},
      {R"(["a"])", "invalid length 1" + length},
      {R"(["a","Creator"])", "invalid length 2" + length},
      {R"(["a","Creator","h"])", "invalid length 6" + length},
      {R"(["a","Creator","h","m",1,2,null])", "invalid length 7" + length},
      {R"(["a","Creator","h","m",1,2,null,null])", "invalid length 8" + length},
      {R"(["a","Creator","h",null,0,0,null,null,null])", "invalid type: null, expected a string"},
      {R"(["a","Creator","h","m",0,0,null,null,null,{},1])", "invalid length 11, expected fewer elements in array"},
      {R"("a")", "invalid type: string \"a\", expected struct ContributionRecord"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(error_of<ContributionRecord>(text), message) << text;
}

TEST(SessionContribution, ReadsObjectsAndArrays) {
  auto bare = read<SessionContribution>(R"({"session_id":"s","source_ambrel":"svc","contributions":[]})");
  ASSERT_TRUE(bare.has_value()) << bare.error().to_string();
  EXPECT_EQ(bare->session_id, "s");
  EXPECT_EQ(bare->source_ambrel, "svc");
  // Absent keys leave these empty in the object form, though the array form demands their
  // positions.
  EXPECT_FALSE(bare->niche || bare->session_start || bare->session_end || bare->ledger_entry);
  EXPECT_TRUE(bare->contributions.empty());
  EXPECT_TRUE(bare->domain.empty());

  // The ledger entry is given here under its other key, dunmere_entry, and must land in
  // ledger_entry. The nulls case below uses the field's own name.
  const std::string full_text = R"({"session_id":"s","source_ambrel":"svc","niche":"n","contributions":[)" +
                                std::string(kMinimal) + "," + std::string(kMinimal) +
                                R"(],"session_start":9,"session_end":3,"dunmere_entry":"entry-1","domain":{"k":1}})";
  auto full = read<SessionContribution>(full_text);
  ASSERT_TRUE(full.has_value()) << full.error().to_string();
  EXPECT_EQ(full->niche, "n");
  EXPECT_EQ(full->contributions, (std::vector<ContributionRecord>{minimal(), minimal()}));
  // A start later than the end is kept as given.
  EXPECT_EQ(full->session_start, types::Timestamp(9));
  EXPECT_EQ(full->session_end, types::Timestamp(3));
  EXPECT_EQ(full->ledger_entry, "entry-1");
  EXPECT_EQ(full->domain.at("k"), json(1));

  auto nulls = read<SessionContribution>(
      R"({"session_id":"s","source_ambrel":"svc","contributions":[],"session_start":null,"ledger_entry":null})");
  ASSERT_TRUE(nulls.has_value());
  EXPECT_EQ(nulls->session_start, std::nullopt);

  // Seven elements suffice, as only the trailing domain may be left out.
  auto seven = read<SessionContribution>(R"(["s","svc",null,[],null,1,"e"])");
  ASSERT_TRUE(seven.has_value()) << seven.error().to_string();
  EXPECT_EQ(seven->session_end, types::Timestamp(1));
  EXPECT_EQ(seven->ledger_entry, "e");
  EXPECT_TRUE(seven->domain.empty());
}

TEST(SessionContribution, RefusesBadInput) {
  const std::string length = ", expected struct SessionContribution with 8 elements";
  // The first record is valid and the second lacks its agent, which shows that one bad element
  // refuses the whole session and that its message comes through unchanged.
  const std::string second_without_agent = R"({"session_id":"s","source_ambrel":"v","contributions":[)" +
                                           std::string(kMinimal) + R"(,{"role":"Owner","content_hash":"h"}]})";
  // Three elements stop at position 3, the contributions, and six stop at position 6, the ledger
  // entry, because neither has a default in an array. Nine elements are one more than the struct
  // holds.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"session_id":"s","source_ambrel":"v"})", "missing field `contributions`"},
      {R"({"contributions":[]})", "missing field `session_id`"},
      {R"({"session_id":"s","contributions":[]})", "missing field `source_ambrel`"},
      {R"({"session_id":"s","source_ambrel":null,"contributions":[]})", "invalid type: null, expected a string"},
      {R"({"session_id":"s","source_ambrel":"v","contributions":{}})", "invalid type: map, expected a sequence"},
      {R"({"session_id":"s","source_ambrel":"v","contributions":[],"domain":"x"})",
       "invalid type: string \"x\", expected a map"},
      {R"({"session_id":"s","source_ambrel":"v","contributions":[],"session_end":-2})",
       "invalid value: integer `-2`, expected u64"},
      {second_without_agent, "missing field `agent`"},
      {R"(["s","v","n"])", "invalid length 3" + length},
      {R"(["s","v",null,[],null,null])", "invalid length 6" + length},
      {R"(["s","v",null,[],null,null,null,{},0])", "invalid length 9, expected fewer elements in array"},
      {R"(null)", "invalid type: null, expected struct SessionContribution"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(error_of<SessionContribution>(text), message) << text;

  // Only JSON text can hold both keys; the alias counts as the field's own key.
  for (const std::string_view both :
       {R"({"ledger_entry":"a","dunmere_entry":"b"})", R"({"dunmere_entry":"a","ledger_entry":"b"})"}) {
    auto v = encoding::from_json_text<SessionContribution>(both);
    // These texts also lack session_id and the other required fields, yet the duplicate is what
    // gets reported, so it takes precedence over the check for missing fields. The message names
    // ledger_entry in either order of the two keys.
    ASSERT_FALSE(v.has_value()) << both;
    EXPECT_EQ(v.error().message(), "duplicate field `ledger_entry`") << both;
  }
}

}  // namespace
}  // namespace corvane::core::contributions

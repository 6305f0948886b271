/*
 * Pins the JSON form of TessmarkAttributes: the text written for a default value, the reading of
 * objects and positional arrays, and the exact wording of refusals. full() supplies a value with
 * no field left at its default, which goes through the shared round-trip helper beside the default
 * one. The alias test then follows a value in under one set of keys and out under another.
 */
#include <gtest/gtest.h>

#include "corvane-core/braid/tessmark_attributes.hpp"
#include "round_trip.hpp"

namespace corvane::core::types {
namespace {

using encoding::from_json_text;
using encoding::to_json_text;
using testing::error_message;

// Fills the eight fields that the default JSON below shows as null or empty, so the round trip
// reaches the nested records too. A field added to the type has to be set here as well, or only
// its default is exercised.
TessmarkAttributes full() {
  TessmarkAttributes t;
  t.source_ambrel = SharedText("morvish");
  t.source_gate = SharedText("gate-1");
  t.niche = SharedText("science");
  t.session_ref = SharedText("session-9");
  t.ledger_commit = LedgerCommitRef{SharedText("tholk-1"), ContentHash("sha256:e"), 42};
  t.certificate = "cert";
  t.compression = CompressionMeta{10, 2, 0.25, {BraidId("urn:braid:a"), BraidId("urn:braid:b")}};
  witness::Witness w;
  w.agent = agents::Did("did:w");
  t.witnesses = {w};
  return t;
}

TEST(TessmarkAttributes, DefaultAndRoundTrip) {
  EXPECT_EQ(to_json_text(TessmarkAttributes{}),
            R"({"source_ambrel":null,"source_gate":null,"niche":null,"session_ref":null,"ledger_commit":null,)"
            R"("certificate":null,"compression":null,"witnesses":[]})");
  // Absent keys fall back to their defaults, so an empty object equals a default value.
  auto empty = from_json_text<TessmarkAttributes>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, TessmarkAttributes{});
  testing::expect_round_trip(TessmarkAttributes{}, "default");
  testing::expect_round_trip(full(), "full");
}

// "morvish_session" and "dunmere_commit" are read as their fields and
// written back under the fields' own keys; both keys together are a
// duplicate.
TEST(TessmarkAttributes, AliasKeys) {
  auto aliased = from_json_text<TessmarkAttributes>(
      R"({"morvish_session":"s","dunmere_commit":{"tholk_id":"t","entry_hash":"h","index":1}})");
  ASSERT_TRUE(aliased) << aliased.error().to_string();
  EXPECT_EQ(aliased->session_ref, SharedText("s"));
  ASSERT_TRUE(aliased->ledger_commit);
  EXPECT_EQ(aliased->ledger_commit->index, 1u);
  const std::string text = to_json_text(*aliased);
  EXPECT_NE(text.find(R"("session_ref":"s")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("ledger_commit":{"tholk_id":"t","entry_hash":"h","index":1})"), std::string::npos) << text;
  // The search covers values as well as keys, so the input values must not contain the word
  // themselves.
  EXPECT_EQ(text.find("morvish"), std::string::npos) << text;

  struct Case {
    std::string text;
    std::string message;
  };
  // Duplicates are judged by the presence of keys, so two nulls still clash. For a short array the
  // reported length need not be the element count: one element gives 2, four give 4.
  const Case cases[] = {
      {R"({"session_ref":"a","morvish_session":"b"})", "duplicate field `session_ref`"},
      {R"({"morvish_session":"b","session_ref":null})", "duplicate field `session_ref`"},
      {R"({"dunmere_commit":null,"ledger_commit":null})", "duplicate field `ledger_commit`"},
      {R"(["a"])", "invalid length 2, expected struct TessmarkAttributes with 8 elements"},
      {R"(["a",null,null,null])", "invalid length 4, expected struct TessmarkAttributes with 8 elements"},
      {R"({"witnesses":[{}]})", "missing field `agent`"},
      {R"({"compression":{"vertex_count":1}})", "missing field `branch_count`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_message(from_json_text<TessmarkAttributes>(c.text)), c.message) << c.text;
  }
  // Seven positions are enough: the one left out is the eighth, witnesses, which becomes an empty
  // list.
  auto seven = from_json_text<TessmarkAttributes>(R"(["a",null,"n",null,null,null,null])");
  ASSERT_TRUE(seven) << seven.error().to_string();
  EXPECT_EQ(seven->source_ambrel, SharedText("a"));
  EXPECT_EQ(seven->niche, SharedText("n"));
  EXPECT_TRUE(seven->witnesses.empty());
}

}  // namespace
}  // namespace corvane::core::types

/*
 * Turns hand-built braids, activities and provenance graphs into PROV-O JSON-LD and compares the
 * result with exact values or text. The helpers come first: time text, the shared `@context`, and
 * the ids that entity references map to. The node builders for entities and activities rest on
 * these, and the document exports put the nodes together under one context. Most checks look at
 * the JSON in memory; where number form, escaping or layout matters they compare dumped text
 * instead.
 */
#include "corvane-query/provo_export.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "corvane-core/braid/cross_gate_attribution.hpp"
#include "corvane-query/provo_export_role.hpp"
#include "corvane-query/time_text.hpp"
#include "graph_fixture.hpp"

namespace corvane::query {
namespace {

using core::activities::Activity;
using core::activities::ActivityType;
using core::agents::AgentAssociation;
using core::agents::AgentRole;
using core::agents::Did;
using core::braid::Braid;
using core::braid::BraidType;
using core::entities::EntityReference;
using core::types::ContentHash;
using core::types::SharedText;
using core::types::Timestamp;
using nlohmann::json;
using testing::braid;

// nlohmann::json keeps object members in a sorted map by default, so the keys come out in byte
// order whatever order the exporter added them in. The lists expected below are therefore sorted:
// '@' comes before capitals, and capitals before small letters.
std::vector<std::string> keys_of(const json& o) {
  std::vector<std::string> out;
  for (const auto& [k, v] : o.items()) out.push_back(k);
  return out;
}

// The fraction is written with three, six or nine digits, the shortest of these that loses
// nothing, and is left out when it is zero. For example 1'700'000'000'123'000'000 is 1'700'000'000
// whole seconds and 123'000'000 ns, which gives ".123", while a single nanosecond needs all nine
// digits.
TEST(TimeText, Table) {
  // The rows also cover the epoch itself, a leap day in a century year divisible by 400, and the
  // largest 64-bit count, which must not wrap into a negative time.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "1970-01-01T00:00:00+00:00"},
      {1'700'000'000'123'000'000ULL, "2023-11-14T22:13:20.123+00:00"},
      {1'700'000'000'000'001'000ULL, "2023-11-14T22:13:20.000001+00:00"},
      {1'700'000'000'000'000'001ULL, "2023-11-14T22:13:20.000000001+00:00"},
      {951'782'400'000'000'000ULL, "2000-02-29T00:00:00+00:00"},
      {std::numeric_limits<std::uint64_t>::max(), "2554-07-21T23:34:33.709551615+00:00"},
  };
  for (const auto& [nanos, text] : cases) EXPECT_EQ(rfc3339_text(Timestamp(nanos)), text) << nanos;
}

// The context is compared member by member, because any term missing or changed here alters how a
// JSON-LD reader understands every node that uses it.
TEST(ProvOContext, MembersAndOrder) {
  const json c = JsonLdDocument::prov_o_context_with("urn:v#");
  // The count takes in `@version` and the prefixes as well as the terms, so adding a term to the
  // context means changing this number too.
  EXPECT_EQ(c.size(), 36u);
  const auto keys = keys_of(c);
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 6),
            (std::vector<std::string>{"@version", "Activity", "Agent", "Collection", "Entity", "actedOnBehalfOf"}));
  EXPECT_EQ(keys.back(), "xsd");
  // Dumping shows that the version is the number 1.1 and not the string "1.1", which would dump
  // with quotes; JSON-LD requires the number.
  EXPECT_EQ(c.at("@version").dump(), "1.1");
  EXPECT_EQ(c.at("prov"), "http://www.w3.org/ns/prov#");
  EXPECT_EQ(c.at("xsd"), "http://www.w3.org/2001/XMLSchema#");
  EXPECT_EQ(c.at("rdfs"), "http://www.w3.org/2000/01/rdf-schema#");
  EXPECT_EQ(c.at("schema"), "http://schema.org/");
  // Comparing the whole dumped member also catches an extra key. The type "@id" makes a reader
  // take the value as a reference to a node, where "xsd:dateTime" makes it a typed literal.
  EXPECT_EQ(c.at("wasDerivedFrom").dump(), R"({"@id":"prov:wasDerivedFrom","@type":"@id"})");
  EXPECT_EQ(c.at("generatedAtTime").dump(), R"({"@id":"prov:generatedAtTime","@type":"xsd:dateTime"})");
  EXPECT_EQ(c.at("originAgent").dump(), R"({"@id":"tsmk:originAgent","@type":"@id"})");
  EXPECT_EQ(c.at("niche"), "tsmk:niche");

  json empty = JsonLdDocument::prov_o_context_with("");
  EXPECT_EQ(empty.at("tsmk"), "");
  // Only the tsmk member depends on the vocabulary. Once it is overwritten the two contexts are
  // equal, which shows that terms such as niche keep the "tsmk:" prefix and are not expanded when
  // the context is built.
  empty["tsmk"] = "urn:v#";
  EXPECT_EQ(empty, c);

  // A vocabulary with a quote and a newline is held unchanged in the context and escaped only when
  // the document is written.
  const auto odd = JsonLdDocument::with_tsmk_vocab("urn:\"q\"\n");
  EXPECT_EQ(odd.context.at("tsmk"), "urn:\"q\"\n");
  EXPECT_NE(odd.to_json_compact().value().find(R"("tsmk":"urn:\"q\"\n")"), std::string::npos);
  EXPECT_EQ(JsonLdDocument::with_tsmk_vocab("urn:v#").to_json().value(),
            JsonLdDocument::with_tsmk_vocab("urn:v#").to_json().value());
}

TEST(JsonLdDocumentText, ShapesAndNodeOrder) {
  auto doc = JsonLdDocument::with_tsmk_vocab("urn:v#");
  EXPECT_NE(doc.to_json_compact().value().find(R"("@graph":[])"), std::string::npos);
  json node = json::object();
  // The members are added with z first, yet "@id" is expected first: members within a node are
  // sorted, while the nodes of the graph stay in the order they were added.
  node["z"] = 1;
  node["@id"] = "n1";
  doc.add_node(node);
  doc.add_node(json{{"@id", "n2"}});
  const std::string compact = doc.to_json_compact().value();
  // rfind with start position 0 can match only at the very beginning, so this is a prefix check.
  // It pins `@context` ahead of `@graph` and `@version` ahead of the other terms.
  EXPECT_EQ(compact.rfind(R"({"@context":{"@version":1.1,)", 0), 0u);
  EXPECT_NE(compact.find(R"("@graph":[{"@id":"n1","z":1},{"@id":"n2"}])"), std::string::npos);
  const std::string indented = doc.to_json().value();
  EXPECT_EQ(indented.rfind("{\n  \"@context\": {\n    \"@version\": 1.1,\n", 0), 0u);

  // Text that is not UTF-8 cannot be written.
  doc.add_node(json{{"@id", std::string("\xff")}});
  // Both writers must report the bad byte as a query error. The node stays in the document, so
  // from here on neither form can be written, which is why this check comes last.
  EXPECT_EQ(doc.to_json().error().kind(), QueryError::Kind::Serialization);
  EXPECT_EQ(doc.to_json_compact().error().kind(), QueryError::Kind::Serialization);
}

// An id reference passes through unchanged, and a reference that carries a hash becomes
// "urn:braid:" followed by that hash. For a ledger entry it is the entry's hash that counts, not
// the chain's name. An external reference without a hash has nothing to build an id from and
// yields nullopt, which callers have to skip.
TEST(ProvOIds, ReferenceTable) {
  core::entities::InlineEntity inline_entity;
  inline_entity.hash = ContentHash("sha256:i");
  const std::pair<EntityReference, std::optional<std::string>> cases[] = {
      {EntityReference::ById{core::types::BraidId("urn:braid:x")}, "urn:braid:x"},
      {EntityReference::ByHash{ContentHash("sha256:h"), "text/plain"}, "urn:braid:sha256:h"},
      {EntityReference::by_ledger_entry("chain", ContentHash("sha256:e")), "urn:braid:sha256:e"},
      {EntityReference::External{"https://x", ContentHash("sha256:x")}, "urn:braid:sha256:x"},
      {EntityReference::External{"https://x", std::nullopt}, std::nullopt},
      {inline_entity, "urn:braid:sha256:i"},
  };
  for (const auto& [ref, id] : cases) EXPECT_EQ(entity_reference_to_prov_id(ref), id) << ref;
}

// Fills nearly every optional member, with values picked for their edges, so that one braid serves
// both the test of all members and the test of the switches.
Braid rich_braid() {
  Braid b = braid("sha256:a", {"sha256:p"});
  // Put in front of the parent given by hash, so that a reference without an id is met first and
  // must be skipped without leaving a gap or ending the list.
  b.was_derived_from.insert(b.was_derived_from.begin(), EntityReference::External{"https://x", std::nullopt});
  b.alternate_of.push_back(EntityReference::ById{core::types::BraidId("urn:braid:alt")});
  // The largest value shows up any detour through a signed or floating-point number.
  b.size = std::numeric_limits<std::uint64_t>::max();
  b.generated_at_time = Timestamp(1'700'000'000'123'000'000ULL);
  // Time zero is a real time and must be written, not taken as "not set".
  b.invalidated_at_time = Timestamp(0);
  b.metadata.title = SharedText("Title");
  b.metadata.description = SharedText("Desc");
  b.metadata.cross_gate = core::braid::CrossGateAttribution{SharedText("g1"), SharedText("g2"),
                                                            core::braid::CrossGateTrustEvent::MeshJoin,
                                                            Did("did:key:o"), std::nullopt, std::nullopt};
  b.tsmk.niche = SharedText("bio");
  b.tsmk.source_ambrel = SharedText("corvane");
  b.tsmk.source_gate = SharedText("gate");
  return b;
}

// The exact key list fails on an unexpected member as well as on a missing one, so a new member in
// the entity node has to be added here.
TEST(ProvOEntity, AllMembers) {
  const json node = ProvoExport{}.braid_to_entity(rich_braid());
  EXPECT_EQ(keys_of(node),
            (std::vector<std::string>{"@id", "@type", "alternateOf", "crossGateAttribution", "dataHash",
                                      "generatedAtTime", "invalidatedAtTime", "mimeType", "niche", "rdfs:comment",
                                      "rdfs:label", "size", "sourceAmbrel", "sourceGate", "wasAttributedTo",
                                      "wasDerivedFrom"}));
  EXPECT_EQ(node.at("@type"), "Entity");
  // Two derivations went in and one comes out, because the external reference has no id.
  EXPECT_EQ(node.at("wasDerivedFrom"), json::array({"urn:braid:sha256:p"}));
  EXPECT_EQ(node.at("alternateOf"), json::array({"urn:braid:alt"}));
  EXPECT_EQ(node.at("generatedAtTime"), "2023-11-14T22:13:20.123+00:00");
  EXPECT_EQ(node.at("invalidatedAtTime"), "1970-01-01T00:00:00+00:00");
  // A signed conversion would give -1 here, and a double would lose the last digits.
  EXPECT_EQ(node.at("size").dump(), "18446744073709551615");
  // The two members left at nullopt in the fixture do not appear at all, not even as null.
  EXPECT_EQ(node.at("crossGateAttribution").dump(),
            R"({"originAgent":"did:key:o","originGate":"g1","targetGate":"g2","trustEvent":"mesh_join"})");
  EXPECT_EQ(node.at("rdfs:label"), "Title");
}

TEST(ProvOEntity, SwitchesAndTypes) {
  ProvoExport quiet;
  quiet.include_metadata = false;
  quiet.include_extensions = false;
  const json node = quiet.braid_to_entity(rich_braid());
  // With both switches off, the title, the description and the members from the extensions must
  // all be gone, although the braid holds a value for each.
  for (const char* key : {"rdfs:label", "rdfs:comment", "sourceAmbrel", "sourceGate", "niche", "crossGateAttribution"}) {
    EXPECT_FALSE(node.contains(key)) << key;
  }

  // Label and comment are written independently: a title alone must not bring an empty comment
  // with it.
  Braid titled = braid("h");
  titled.metadata.title = SharedText("only title");
  const json t = ProvoExport{}.braid_to_entity(titled);
  EXPECT_TRUE(t.contains("rdfs:label"));
  EXPECT_FALSE(t.contains("rdfs:comment"));

  // Delegation and Slice have no type of their own in the output and fall back to "Entity"; the
  // other kinds keep their name.
  const std::pair<BraidType, const char*> types[] = {
      {BraidType::Entity{}, "Entity"},
      {BraidType::Activity{}, "Activity"},
      {BraidType::Agent{}, "Agent"},
      {BraidType::Collection{3, core::braid::SummaryType::Custom{"c"}}, "Collection"},
      {BraidType::Delegation{Did("did:a"), Did("did:b")}, "Entity"},
      {BraidType::Slice{"m", "t"}, "Entity"},
  };
  for (const auto& [type, name] : types) {
    Braid b = braid("h");
    b.braid_type = type;
    EXPECT_EQ(ProvoExport{}.braid_to_entity(b).at("@type"), name);
  }

  // When no reference yields an id the member is left out, so readers never meet an empty
  // wasDerivedFrom array.
  Braid external_only = braid("h");
  external_only.was_derived_from.push_back(EntityReference::External{"https://x", std::nullopt});
  EXPECT_FALSE(ProvoExport{}.braid_to_entity(external_only).contains("wasDerivedFrom"));
}

// Covers a custom type, two agents of which one acts for another, and two used entities of which
// only one has an id. A stripped copy then checks what is left out when there is nothing to say.
TEST(ProvOActivity, Members) {
  auto builder = Activity::builder(ActivityType::custom("urn:type:review"))
                     .associated_with(AgentAssociation(Did("did:a"), AgentRole::creator()))
                     .associated_with(AgentAssociation(Did("did:b"), AgentRole::custom("re\"viewer"))
                                          .with_on_behalf_of(Did("did:c")))
                     .uses({EntityReference::by_hash("sha256:u"), {}, {}, {}})
                     .uses({EntityReference::External{"https://x", std::nullopt}, {}, {}, {}});
  builder.started_at_time = Timestamp(0);
  builder.ended_at_time = Timestamp(1'000);
  builder.tsmk.compute_units = 2.5;
  const Activity activity = std::move(builder).build();

  const json node = ProvoExport{}.activity_to_prov(activity);
  EXPECT_EQ(keys_of(node), (std::vector<std::string>{"@id", "@type", "computeUnits", "endedAtTime", "startedAtTime",
                                                     "tsmk:activityType", "used", "wasAssociatedWith"}));
  EXPECT_EQ(node.at("@type"), "Activity");
  EXPECT_EQ(node.at("computeUnits").dump(), "2.5");
  // 1'000 ns is one microsecond, so the fraction takes six digits.
  EXPECT_EQ(node.at("endedAtTime"), "1970-01-01T00:00:00.000001+00:00");
  EXPECT_EQ(node.at("tsmk:activityType"), "urn:type:review");
  EXPECT_EQ(node.at("used"), json::array({"urn:braid:sha256:u"}));
  // The role's quote is escaped twice: the role text turns re"viewer into re\"viewer, and JSON
  // then escapes both the backslash and the quote. The second literal needs the delimiter x
  // because its text contains a closing parenthesis followed by a quote, which would end a plain
  // raw string.
  EXPECT_EQ(node.at("wasAssociatedWith").dump(),
            R"([{"prov:agent":"did:a","prov:hadRole":"tsmk:Creator"},)"
            R"x({"prov:actedOnBehalfOf":"did:c","prov:agent":"did:b","prov:hadRole":"tsmk:Custom(\"re\\\"viewer\")"}])x");

  Activity bare = activity;
  bare.was_associated_with.clear();
  bare.used = {{EntityReference::External{"https://x", std::nullopt}, {}, {}, {}}};
  // JSON has no infinity; the member must stay, with null as its value.
  bare.tsmk.compute_units = std::numeric_limits<double>::infinity();
  // A built-in kind is written as its bare name, where the custom type above is written as the
  // text it was made with.
  bare.activity_type = ActivityType::Kind::Analysis;
  const json b = ProvoExport{}.activity_to_prov(bare);
  EXPECT_FALSE(b.contains("wasAssociatedWith"));
  EXPECT_FALSE(b.contains("used"));
  EXPECT_TRUE(b.at("computeUnits").is_null());
  EXPECT_EQ(b.at("tsmk:activityType"), "Analysis");

  ProvoExport quiet;
  quiet.include_extensions = false;
  EXPECT_FALSE(quiet.activity_to_prov(activity).contains("computeUnits"));
}

// A single braid gives one node, plus a second for the activity that generated it. A graph gives
// its entities first and its activities after them.
TEST(ProvOExport, BraidAndGraphDocuments) {
  const ProvoExport exporter = ProvoExport{}.with_tsmk_vocab("urn:v#");
  Braid plain = braid("h");
  const auto one = exporter.export_braid(plain, core::memory::unlimited()).value();
  ASSERT_EQ(one.graph.size(), 1u);
  EXPECT_FALSE(one.graph[0].contains("wasGeneratedBy"));
  EXPECT_EQ(one.context.at("tsmk"), "urn:v#");

  Braid generated = braid("g");
  generated.was_generated_by = Activity::builder(ActivityType::Kind::Creation).build();
  const auto two = exporter.export_braid(generated, core::memory::unlimited()).value();
  ASSERT_EQ(two.graph.size(), 2u);
  // The link holds only if both nodes take the id from the same activity, so the two are compared
  // with each other and not with a fixed text.
  EXPECT_EQ(two.graph[0].at("wasGeneratedBy"), two.graph[1].at("@id"));

  ProvenanceGraph graph;
  graph.entities.emplace("g", generated);
  graph.entities.emplace("h", plain);
  // The activity is now held both inside the braid and in the graph's own map. Three nodes are
  // expected, not four: an entity in a graph export brings no activity node of its own.
  graph.activities.emplace(generated.was_generated_by->id.str(), *generated.was_generated_by);
  const auto doc = exporter.export_graph(graph, core::memory::unlimited()).value();
  ASSERT_EQ(doc.graph.size(), 3u);
  EXPECT_EQ(doc.graph[0].at("@type"), "Entity");
  EXPECT_EQ(doc.graph[1].at("@type"), "Entity");
  EXPECT_EQ(doc.graph[2].at("@type"), "Activity");
  // An empty graph is a valid document without nodes, not an error.
  EXPECT_TRUE(exporter.export_graph(ProvenanceGraph{}, core::memory::unlimited()).value().graph.empty());
}

// A custom role's name escaped only control characters, so invisible
// characters (zero-width space, line separator, byte order mark, …) passed
// into "prov:hadRole" unseen; then a hand-picked list left unassigned code
// points (U+3FFFD) raw. Every code point that does not print by the Unicode
// character database is written as \u{hex}, as in the role's debug text.
TEST(ProvoExport, CustomRoleNamesShowEveryCharacterThatDoesNotPrint) {
  struct Case {
    const char* name;
    const char* quoted;
  };
  const Case cases[] = {
      {"reviewer", R"("reviewer")"},
      {"a b", R"("a b")"},
      {"q\"b\\s", R"("q\"b\\s")"},
      {"t\tr\rn\n", R"("t\tr\rn\n")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"\u0085\u009f", R"("\u{85}\u{9f}")"},                // C1 controls
      {"nb\u00a0sp", R"("nb\u{a0}sp")"},                     // no-break space
      {"soft\u00adhyphen", R"("soft\u{ad}hyphen")"},
      {"zw\u200bsp", R"("zw\u{200b}sp")"},                   // zero-width space
      {"\u200e\u200f\u202e\u2066", R"("\u{200e}\u{200f}\u{202e}\u{2066}")"},  // direction marks
      {"l\u2028p\u2029", R"("l\u{2028}p\u{2029}")"},          // line and paragraph separators
      {"\ufeffbom", R"("\u{feff}bom")"},
      {"\u3000\u2003\u202f\u205f", R"("\u{3000}\u{2003}\u{202f}\u{205f}")"},
      {"\u2060\u2064\u180e", R"("\u{2060}\u{2064}\u{180e}")"},
      {"pu\ue000\uf8ff", R"("pu\u{e000}\u{f8ff}")"},            // private use
      {"\ufdd0\uffff\ufffe", R"("\u{fdd0}\u{ffff}\u{fffe}")"},  // noncharacters
      {"\U000E0001\U000E007F\U0010FFFD", R"("\u{e0001}\u{e007f}\u{10fffd}")"},
      {"\U0003FFFD \u0378 \U000E0000", R"("\u{3fffd} \u{378} \u{e0000}")"},  // unassigned
      // Characters that print stay as they are.
      {"caf\u00e9 \u4e2d \u2013 \U0001F600 \u00a1", "\"caf\u00e9 \u4e2d \u2013 \U0001F600 \u00a1\""},
      {"\u200a|\u2010", "\"\\u{200a}|\u2010\""},
      {"bad\xff", R"("bad\xff")"},
  };
  for (const auto& c : cases) {
    const auto role = AgentRole::custom(c.name);
    EXPECT_EQ(provo_role_text(role), "tsmk:Custom(" + std::string(c.quoted) + ")") << c.name;
  }
  // Built-in roles are written by name, without the Custom wrapper or quotes.
  EXPECT_EQ(provo_role_text(AgentRole::creator()), "tsmk:Creator");
}

}  // namespace
}  // namespace corvane::query

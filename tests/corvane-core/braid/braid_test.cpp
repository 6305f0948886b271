#include <gtest/gtest.h>

#include <algorithm>

#include <limits>
#include <random>
#include <regex>
#include <nlohmann/json.hpp>

#include "corvane-core/braid/builder.hpp"
#include "corvane-core/encoding/api.hpp"
#include "corvane-core/hash/sha256.hpp"

namespace corvane::core::braid {
namespace {

using encoding::from_compact;
using encoding::from_json_text;
using encoding::from_json_value;
using encoding::to_compact;
using encoding::to_json_text;
using encoding::to_json_value;
using types::Timestamp;

// The context's terms in name order: a braid read back from a JSON value
// sees its context's members sorted by key, as every JSON value's are.
BraidContext::Terms sorted_terms(BraidContext::Terms terms) {
  std::sort(terms.begin(), terms.end());
  return terms;
}

// Braids have no equality on purpose; tests compare them member by member.
// `through_value`: `a` was read from a JSON value, so only the set of its
// context's terms can match, not their order.
void expect_same(const Braid& a, const Braid& b, const std::string& what = "", bool through_value = false) {
  if (through_value) {
    EXPECT_EQ(a.context.base, b.context.base) << what;
    EXPECT_EQ(sorted_terms(a.context.terms), sorted_terms(b.context.terms)) << what;
  } else {
    EXPECT_EQ(a.context, b.context) << what;
  }
  EXPECT_EQ(a.id, b.id) << what;
  EXPECT_EQ(a.braid_type, b.braid_type) << what;
  EXPECT_EQ(a.data_hash, b.data_hash) << what;
  EXPECT_EQ(a.mime_type, b.mime_type) << what;
  EXPECT_EQ(a.size, b.size) << what;
  EXPECT_EQ(a.was_generated_by, b.was_generated_by) << what;
  EXPECT_EQ(a.was_derived_from, b.was_derived_from) << what;
  EXPECT_EQ(a.was_attributed_to, b.was_attributed_to) << what;
  EXPECT_EQ(a.generated_at_time, b.generated_at_time) << what;
  EXPECT_EQ(a.invalidated_at_time, b.invalidated_at_time) << what;
  EXPECT_EQ(a.alternate_of, b.alternate_of) << what;
  EXPECT_EQ(a.metadata, b.metadata) << what;
  EXPECT_EQ(a.tsmk, b.tsmk) << what;
  EXPECT_EQ(a.witness, b.witness) << what;
  EXPECT_EQ(a.dunmere_anchor, b.dunmere_anchor) << what;
}

EnvLookup no_environment() {
  return [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
}

Braid minimal() {
  auto b = Braid::builder()
               .data_hash("sha256:" + std::string(64, 'a'))
               .mime_type("text/plain")
               .attributed_to(agents::Did("did:key:z"))
               .with_size(12)
               .with_generated_at_time(Timestamp(1000))
               .build(no_environment());
  EXPECT_TRUE(b);
  return *b;
}

std::string hex_bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

TEST(Braid, DigestsHashTheDocumentedBytes) {
  Braid b = minimal();
  b.id = types::BraidId("a");
  b.data_hash = types::ContentHash("b");
  b.mime_type = types::SharedText("c");
  b.was_attributed_to = agents::Did("d");
  b.size = 1;
  b.generated_at_time = Timestamp(2);
  const std::string signing_input =
      "abc" + hex_bytes({1, 0, 0, 0, 0, 0, 0, 0}) + "d" + hex_bytes({2, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(b.compute_signing_hash(), hash::sha256(signing_input));
  EXPECT_EQ(b.compute_anchor_preimage(std::string_view("x")), hash::sha256("axb"));
  EXPECT_EQ(b.compute_anchor_preimage(std::string_view()), hash::sha256("ab"));

  static const std::regex form("sha256:[0-9a-f]{64}");
  Braid empty = b;
  empty.id = types::BraidId("");
  empty.data_hash = types::ContentHash("");
  empty.mime_type = types::SharedText("");
  empty.was_attributed_to = agents::Did("");
  EXPECT_TRUE(std::regex_match(empty.compute_signing_hash().str(), form));
  EXPECT_TRUE(std::regex_match(empty.compute_anchor_preimage(std::string_view()).str(), form));

  Braid bigger = b;
  bigger.size = 2;
  EXPECT_NE(bigger.compute_signing_hash(), b.compute_signing_hash());
  Braid later = b;
  later.generated_at_time = Timestamp(3);
  EXPECT_NE(later.compute_signing_hash(), b.compute_signing_hash());
}

TEST(Braid, IsSigned) {
  struct Case {
    std::string kind;
    std::string evidence;
    bool is_signed;
  };
  const Case cases[] = {
      {"marker", "", false}, {"signature", "", false}, {"Signature", "abc", false},
      {"SIGNATURE", "abc", false}, {"signature", "abc", true},
  };
  Braid b = minimal();
  EXPECT_FALSE(b.is_signed());  // the unsigned placeholder
  for (const auto& c : cases) {
    b.witness.kind = c.kind;
    b.witness.evidence = c.evidence;
    EXPECT_EQ(b.is_signed(), c.is_signed) << c.kind << "/" << c.evidence;
  }
}

TEST(BraidBuilder, RequiredMembersInOrder) {
  auto none = Braid::builder().build(no_environment());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "validation error: data_hash is required");
  auto hash_only = Braid::builder().data_hash("h").build(no_environment());
  EXPECT_EQ(hash_only.error().to_string(), "validation error: mime_type is required");
  auto no_size = Braid::builder().data_hash("h").mime_type("m").build(no_environment());
  EXPECT_EQ(no_size.error().to_string(), "validation error: size is required");
  auto no_agent = Braid::builder().data_hash("h").mime_type("m").with_size(0).build(no_environment());
  EXPECT_EQ(no_agent.error().to_string(), "validation error: was_attributed_to is required");
  EXPECT_EQ(no_agent.error().kind(), error::CorvaneError::Kind::Validation);

  // Presence alone is checked.
  auto empty = Braid::builder().data_hash("").mime_type("").with_size(0).attributed_to(agents::Did("x")).build();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->id.str(), "urn:braid:");
}

TEST(BraidBuilder, BuildsDerivedAndDefaultMembers) {
  const auto before = types::current_timestamp_nanos();
  auto b = Braid::builder()
               .data_hash("h1")
               .data_hash(types::ContentHash("h2"))
               .mime_type(std::string("m"))
               .attributed_to(agents::Did("did:a"))
               .with_size(5)
               .derived_from(entities::EntityReference::by_hash("s1"))
               .derived_from(entities::EntityReference::by_hash("s2"))
               .build(no_environment());
  ASSERT_TRUE(b);
  EXPECT_EQ(b->id.str(), "urn:braid:h2");
  EXPECT_TRUE(b->braid_type.is<BraidType::Entity>());
  EXPECT_FALSE(b->was_generated_by);
  ASSERT_EQ(b->was_derived_from.size(), 2u);
  EXPECT_EQ(b->was_derived_from[0], entities::EntityReference::by_hash("s1"));
  EXPECT_TRUE(b->alternate_of.empty());
  EXPECT_EQ(b->metadata, types::BraidMetadata{});
  EXPECT_EQ(b->tsmk, types::TessmarkAttributes{});
  EXPECT_EQ(b->witness.kind, "marker");
  EXPECT_EQ(b->witness.encoding, "none");
  EXPECT_FALSE(b->invalidated_at_time);
  EXPECT_FALSE(b->dunmere_anchor);
  EXPECT_GE(b->generated_at_time.nanos, before);
  EXPECT_EQ(b->context, BraidContext::with_uris(std::string(kDefaultVocabUri), std::string(kDefaultBaseUri)));

  // Two braids over one content hash share their identifier.
  auto other = Braid::builder().data_hash("h2").mime_type("x").with_size(9).attributed_to(agents::Did("o")).build();
  ASSERT_TRUE(other);
  EXPECT_EQ(other->id, b->id);
}

TEST(BraidBuilder, CallOrderOfNestedSetters) {
  CrossGateAttribution gate;
  gate.origin_gate = types::SharedText("g1");
  auto base = [] { return Braid::builder().data_hash("h").mime_type("m").with_size(1).attributed_to(agents::Did("a")); };
  auto dropped = base().cross_gate(gate).metadata(types::BraidMetadata{}).build(no_environment());
  EXPECT_FALSE(dropped->metadata.cross_gate);
  auto kept = base().metadata(types::BraidMetadata{}).cross_gate(gate).build(no_environment());
  EXPECT_EQ(kept->metadata.cross_gate, gate);

  types::TessmarkAttributes attrs;
  attrs.source_gate = types::SharedText("from-tsmk");
  auto gate_dropped = base().source_gate(types::SharedText("lost")).tsmk(attrs).build(no_environment());
  EXPECT_EQ(gate_dropped->tsmk.source_gate, types::SharedText("from-tsmk"));

  privacy::PrivacyMetadata inner;
  privacy::PrivacyMetadata outer;
  outer.consent_obtained = true;
  types::BraidMetadata meta;
  meta.privacy = inner;
  auto p1 = base().privacy(outer).metadata(meta).build(no_environment());
  auto p2 = base().metadata(meta).privacy(outer).build(no_environment());
  EXPECT_EQ(p1->metadata.privacy, outer);
  EXPECT_EQ(p2->metadata.privacy, outer);

  // A given generation time is kept; the placeholder witness still has its own.
  auto timed = base().with_generated_at_time(Timestamp(7)).build(no_environment());
  EXPECT_EQ(timed->generated_at_time, Timestamp(7));
  EXPECT_GT(timed->witness.witnessed_at.nanos, 7u);
}

TEST(BraidBuilder, EnvironmentIsReadAtEachBuildWithoutAContext) {
  std::string base_uri = "https://one/";
  int reads = 0;
  const EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
    ++reads;
    if (name == kBaseUriVariable) return base_uri;
    return std::nullopt;
  };
  auto make = [] { return Braid::builder().data_hash("h").mime_type("m").with_size(1).attributed_to(agents::Did("a")); };
  auto first = make().build(env);
  base_uri = "https://two/";
  auto second = make().build(env);
  EXPECT_EQ(first->context.base, "https://one/");
  EXPECT_EQ(second->context.base, "https://two/");
  const int reads_so_far = reads;
  auto given = make().context(BraidContext::with_uris("v", "b")).build(env);
  EXPECT_EQ(reads, reads_so_far);
  EXPECT_EQ(given->context.base, "b");
}

TEST(BraidJson, WrittenShapes) {
  const Braid b = minimal();
  const std::string text = to_json_text(b);
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_NE(text.find(R"("was_generated_by":null,"was_derived_from":[],"was_attributed_to":"did:key:z")"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("invalidated_at_time":null,"alternate_of":[],"metadata":)"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(R"(,"dunmere_anchor":null})")) << text;
  EXPECT_TRUE(text.starts_with(R"({"@context":{"@base":)")) << text;

  const nlohmann::json value = to_json_value(b);
  std::vector<std::string> keys;
  for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> sorted = {"@context", "@id", "@type", "alternate_of", "data_hash", "dunmere_anchor",
                                           "generated_at_time", "invalidated_at_time", "metadata", "mime_type", "size",
                                           "tsmk", "was_attributed_to", "was_derived_from", "was_generated_by",
                                           "witness"};
  EXPECT_EQ(keys, sorted);

  auto back = from_json_text<Braid>(text);
  ASSERT_TRUE(back) << back.error().to_string();
  expect_same(*back, b);
  auto from_value = from_json_value<Braid>(value);
  ASSERT_TRUE(from_value) << from_value.error().to_string();
  expect_same(*from_value, b, "", true);
}

// The nine required members of a minimal object, in member order.
std::string object_without(const std::string& omit, const std::string& extra = "") {
  const std::pair<std::string, std::string> members[] = {
      {"@context", R"({"@base":"b","@version":1.1})"},
      {"@id", R"("urn:braid:h")"},
      {"@type", R"({"type":"Entity"})"},
      {"data_hash", R"("h")"},
      {"mime_type", R"("m")"},
      {"size", "1"},
      {"was_attributed_to", R"("d")"},
      {"generated_at_time", "2"},
      {"witness", R"({"agent":"a"})"},
  };
  std::string out = "{";
  for (const auto& [k, v] : members) {
    if (k == omit || (omit == "@id+witness" && (k == "@id" || k == "witness"))) continue;
    if (out.size() > 1) out += ',';
    out += "\"" + k + "\":" + v;
  }
  out += extra;
  return out + "}";
}

TEST(BraidJson, ObjectFormReadingRules) {
  auto sparse = from_json_text<Braid>(object_without(""));
  ASSERT_TRUE(sparse) << sparse.error().to_string();
  EXPECT_FALSE(sparse->was_generated_by);
  EXPECT_TRUE(sparse->was_derived_from.empty());
  EXPECT_EQ(sparse->metadata, types::BraidMetadata{});
  EXPECT_EQ(sparse->tsmk, types::TessmarkAttributes{});
  EXPECT_FALSE(sparse->dunmere_anchor);

  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  const Case cases[] = {
      {object_without("witness", R"(,"signature":{"agent":"s"})"), ""},
      {object_without("", R"(,"signature":{"agent":"s"})"), "duplicate field `witness`"},
      {object_without("", R"(,"size":1)"), "duplicate field `size`"},
      {object_without("@id+witness"), "missing field `@id`"},
      {object_without("@type"), "missing field `@type`"},
      {object_without("@context"), "missing field `@context`"},
      {object_without("witness"), "missing field `witness`"},
      {object_without("size", R"(,"Size":1)"), "missing field `size`"},
      {object_without("", R"(,"x":{"a":[1,{}]},"y":[null])"), ""},
      {object_without("size", R"(,"size":18446744073709551615)"), ""},
      {object_without("size", R"(,"size":-1)"), "invalid value: integer `-1`, expected u64"},
      {object_without("size", R"(,"size":1.5)"), "invalid type: floating point `1.5`, expected u64"},
      {object_without("size", R"(,"size":1e3)"), "invalid type: floating point `1000.0`, expected u64"},
      {object_without("size", R"(,"size":"1")"), "invalid type: string \"1\", expected u64"},
      {object_without("size", R"(,"size":null)"), "invalid type: null, expected u64"},
      {object_without("", R"(,"was_generated_by":null,"invalidated_at_time":null,"dunmere_anchor":null)"), ""},
      {R"("braid")", "invalid type: string \"braid\", expected struct Braid"},
      {"7", "invalid type: integer `7`, expected struct Braid"},
  };
  for (const auto& c : cases) {
    auto b = from_json_text<Braid>(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(b) << c.text << ": " << b.error().to_string();
    } else {
      ASSERT_FALSE(b) << c.text;
      EXPECT_EQ(b.error().message(), c.error) << c.text;
      EXPECT_TRUE(b.error().position().has_value());
    }
  }
  auto aliased = from_json_text<Braid>(object_without("witness", R"(,"signature":{"agent":"s"})"));
  EXPECT_EQ(aliased->witness.agent, agents::Did("s"));
  auto max = from_json_text<Braid>(object_without("size", R"(,"size":18446744073709551615)"));
  EXPECT_EQ(max->size, std::numeric_limits<std::uint64_t>::max());
  EXPECT_NE(to_json_text(*max).find(R"("size":18446744073709551615)"), std::string::npos);
}

TEST(BraidJson, ArrayFormAndTrailingText) {
  const Braid b = minimal();
  // The sixteen values in member order.
  const nlohmann::json value = nlohmann::json::parse(to_json_text(b), nullptr, true, false);
  std::string array = "[";
  for (const char* key : {"@context", "@id", "@type", "data_hash", "mime_type", "size", "was_generated_by",
                          "was_derived_from", "was_attributed_to", "generated_at_time", "invalidated_at_time",
                          "alternate_of", "metadata", "tsmk", "witness", "dunmere_anchor"}) {
    if (array.size() > 1) array += ',';
    array += value.at(key).dump();
  }
  array += "]";
  auto whole = from_json_text<Braid>(array);
  ASSERT_TRUE(whole) << whole.error().to_string();
  expect_same(*whole, b, "", true);  // members rebuilt through a JSON value

  auto elements = nlohmann::json::parse(array);
  const std::pair<std::size_t, std::size_t> short_arrays[] = {{15, 15}, {13, 14}, {12, 14}, {10, 14}, {9, 9},
                                                              {7, 8},   {6, 6},   {1, 1},   {0, 0}};
  for (const auto& [length, reported] : short_arrays) {
    nlohmann::json cut = nlohmann::json::array();
    for (std::size_t i = 0; i < length; ++i) cut.push_back(elements[i]);
    auto r = from_json_text<Braid>(cut.dump());
    ASSERT_FALSE(r) << length;
    EXPECT_EQ(r.error().message(),
              "invalid length " + std::to_string(reported) + ", expected struct Braid with 16 elements")
        << length;
  }
  elements.push_back(1);
  EXPECT_FALSE(from_json_text<Braid>(elements.dump()));

  const std::string text = to_json_text(b);
  EXPECT_TRUE(from_json_text<Braid>(text + "  \n"));
  auto trailing = from_json_text<Braid>(text + " x");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().message(), "trailing characters");
}

TEST(BraidCompact, Shape) {
  Braid b = minimal();
  b.context = BraidContext{};
  b.context.base = "b";
  b.id = types::BraidId("x");
  b.size = 300;
  const auto bytes = to_compact(b);
  ASSERT_EQ(bytes.size(), encoding::compact_size(b));
  const encoding::compact::Bytes head = {0x01, 0x62, 0x9a, 0x99, 0x99, 0x99, 0x99, 0x99, 0xf1, 0x3f, 0x00, 0x01, 0x78};
  EXPECT_TRUE(std::equal(head.begin(), head.end(), bytes.begin()));
  // type, data_hash, mime_type, then the size as fb 2c 01 and an absent activity.
  std::size_t at = head.size() + 1 + 1 + b.data_hash.str().size() + 1 + b.mime_type.str().size();
  EXPECT_EQ(bytes[at], 0xfb);
  EXPECT_EQ(bytes[at + 1], 0x2c);
  EXPECT_EQ(bytes[at + 2], 0x01);
  EXPECT_EQ(bytes[at + 3], 0x00);  // was_generated_by
  EXPECT_EQ(bytes[at + 4], 0x00);  // was_derived_from
  EXPECT_EQ(bytes.back(), 0x00);   // dunmere_anchor
  auto back = from_compact<Braid>(bytes);
  ASSERT_TRUE(back) << back.error().to_string();
  expect_same(*back, b);
  for (std::size_t cut = 0; cut < bytes.size(); cut += 7) {
    EXPECT_FALSE(from_compact<Braid>(std::span(bytes.data(), cut))) << cut;
  }
}

// Braids with every optional member present or absent, through all shapes.
TEST(BraidProperty, RoundTripsThroughEveryShape) {
  std::mt19937_64 rng(20261214);
  auto pick = [&](std::uint64_t n) { return rng() % n; };
  auto text = [&](std::size_t max_len) {
    static const std::string alphabet = "abcXYZ09 :/\"\\\n\t\x01\xc3\xa9";
    std::string s;
    const std::size_t len = pick(max_len + 1);
    for (std::size_t i = 0; i < len; ++i) {
      const char c = alphabet[pick(alphabet.size())];
      if (c == '\xc3') {
        s += "\xc3\xa9";
      } else if (c != '\xa9') {
        s.push_back(c);
      }
    }
    return s;
  };
  const BraidType types[] = {BraidType{}, BraidType::Agent{},
                             BraidType::Collection{rng(), SummaryType::Temporal{Timestamp(rng()), Timestamp(1)}},
                             BraidType::Delegation{agents::Did("a"), agents::Did("b")},
                             BraidType::Slice{"m", "o"}};
  for (int round = 0; round < 300; ++round) {
    auto builder = Braid::builder()
                       .data_hash(text(70))
                       .mime_type(text(20))
                       .attributed_to(agents::Did(text(30)))
                       .braid_type(types[pick(std::size(types))]);
    builder.size = rng() >> pick(64);
    builder.generated_at_time = Timestamp(rng());
    if (pick(2)) builder.invalidated_at_time = Timestamp(rng() >> pick(64));
    if (pick(2)) builder = std::move(builder).context(BraidContext::with_uris(text(10), text(10)));
    for (std::uint64_t i = pick(3); i > 0; --i) builder = std::move(builder).derived_from(entities::EntityReference::by_hash(text(20)));
    for (std::uint64_t i = pick(3); i > 0; --i) builder = std::move(builder).alternate_of(entities::EntityReference::by_hash(text(20)));
    if (pick(2)) {
      builder = std::move(builder).generated_by(activities::Activity::builder(activities::ActivityType()).build());
    }
    if (pick(2)) {
      types::BraidMetadata meta;
      meta.title = types::SharedText(text(10));
      meta.tags = {types::SharedText(text(5))};
      meta.custom["k"] = nlohmann::json::array({1, "two", nullptr});
      builder = std::move(builder).metadata(meta);
    }
    if (pick(2)) builder = std::move(builder).source_gate(types::SharedText(text(8)));
    if (pick(2)) {
      auto w = ::corvane::core::witness::Witness::unsigned_placeholder();
      w.kind = "signature";
      w.evidence = text(30);
      w.algorithm = text(5);
      builder = std::move(builder).witness(w);
    }
    auto built = std::move(builder).build(no_environment());
    ASSERT_TRUE(built);
    Braid b = std::move(*built);
    if (pick(2)) b.dunmere_anchor = types::DunmereAnchor{text(8), types::ContentHash(text(8)), rng(), Timestamp(rng()), pick(2) == 1};

    const std::string json = to_json_text(b);
    auto from_text = from_json_text<Braid>(json);
    ASSERT_TRUE(from_text) << json << "\n" << from_text.error().to_string();
    expect_same(*from_text, b, json);
    EXPECT_EQ(to_json_text(*from_text), json);

    auto from_value = from_json_value<Braid>(to_json_value(b));
    ASSERT_TRUE(from_value) << json << "\n" << from_value.error().to_string();
    expect_same(*from_value, b, json, true);

    const auto bytes = to_compact(b);
    EXPECT_EQ(bytes.size(), encoding::compact_size(b));
    auto from_bytes = from_compact<Braid>(bytes);
    ASSERT_TRUE(from_bytes) << json << "\n" << from_bytes.error().to_string();
    expect_same(*from_bytes, b, json);
  }
}

}  // namespace
}  // namespace corvane::core::braid

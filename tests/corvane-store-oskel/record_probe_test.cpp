#include "corvane-store-oskel/record_probe.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "braid_fixture.hpp"
#include "corvane-core/braid/braid.hpp"
#include "corvane-core/encoding/api.hpp"
#include "corvane-store-oskel/record_terms.hpp"
#include "corvane-store-oskel/tables.hpp"
#include "corvane-store/filter.hpp"
#include "encoding/heap_peak.hpp"
#include "encoding/heap_peak_new.hpp"

namespace corvane::store_oskel {
namespace {

using core::agents::Did;
using core::braid::Braid;
using core::entities::EntityReference;
using core::privacy::PrivacyLevel;
using core::types::ContentHash;
using core::types::SharedText;
using store::QueryFilter;
using store::testing::make_braid;
using store::testing::make_filter;

const ContentHash kNamed{std::string("sha256:named-source")};
const ContentHash kOther{std::string("sha256:other-source")};
// A tag that decodes to more than a counting source's scratch holds, and
// one of the same length that differs in its last byte.
const std::string kLongTag = std::string(1500, '"') + "end";
const std::string kLongTagVariant = std::string(1500, '"') + "enD";

std::vector<Braid> probe_braids() {
  std::vector<Braid> out;
  out.push_back(make_braid("plain", 3, 7));
  Braid full = make_braid("full", 10, 20, "did:key:bob", "application/json");
  full.braid_type = core::braid::BraidType::Collection{3, core::braid::SummaryType::Custom{"c"}};
  full.metadata.tags = {SharedText("x"), SharedText("y"), SharedText(kLongTag)};
  full.metadata.description = SharedText(std::string(3000, '\\'));
  full.metadata.custom["nested"] = nlohmann::json::parse(R"([[],[[]],{"tags":["x"],"data_hash":"sha256:named-source"}])");
  full.tsmk.source_ambrel = SharedText("ambrel");
  full.tsmk.source_gate = SharedText("gate");
  full.tsmk.niche = SharedText("niche \"quoted\"");
  full.was_derived_from = {EntityReference::ById{core::types::BraidId("urn:braid:x")},
                           EntityReference::by_ledger_entry("tholk", kNamed)};
  out.push_back(full);
  for (auto ref : {EntityReference::by_hash(kNamed),
                   EntityReference(EntityReference::External{"https://example.org/a", kNamed}),
                   EntityReference(EntityReference::External{"https://example.org/b", std::nullopt}),
                   EntityReference(core::entities::InlineEntity{"text/plain", core::entities::Encoding::Utf8, "x",
                                                                kNamed})}) {
    Braid b = make_braid("derived", 5, 1, "did:key:carol");
    b.was_derived_from = {EntityReference::by_hash(kOther), ref};
    b.braid_type = core::braid::BraidType::Agent{};
    out.push_back(std::move(b));
  }
  return out;
}

// The members of a record's object in the order of its field table, as
// the array form holds them; none when one is left out of the object.
template <class T>
std::optional<nlohmann::json> as_array(const nlohmann::json& object) {
  nlohmann::json array = nlohmann::json::array();
  for (const auto key : core::encoding::RecordCodec<T>::kKeys) {
    const std::string k(key);
    if (!object.contains(k)) return std::nullopt;
    array.push_back(object.at(k));
  }
  return array;
}

// Each braid as the store writes it, with its members in another order,
// and in the array form (its metadata and family attributes too); then
// records whose references read as an alternative other than their keys
// suggest, and whose texts are escaped where the writer would not escape.
std::vector<std::string> record_texts() {
  std::vector<std::string> out;
  for (const Braid& b : probe_braids()) {
    const std::string text = core::encoding::to_json_text(b);
    out.push_back(text);
    const nlohmann::json object = nlohmann::json::parse(text);
    out.push_back(object.dump());  // keys sorted: another order
    nlohmann::json inner = object;
    if (auto m = as_array<core::braid::BraidMetadata>(object.at("metadata"))) inner["metadata"] = *m;
    if (auto t = as_array<core::braid::TessmarkAttributes>(object.at("tsmk"))) inner["tsmk"] = *t;
    if (auto a = as_array<Braid>(inner)) out.push_back(a->dump());
  }
  const nlohmann::json base = nlohmann::json::parse(core::encoding::to_json_text(make_braid("odd", 8, 9)));
  const std::string named(kNamed.view());
  const nlohmann::json odd_references[] = {
      // An identifier reads first: the hash beside it names nothing.
      nlohmann::json::parse(R"({"braid_id":"urn:braid:y","data_hash":")" + named + R"("})"),
      // A hash that is not a text fails that alternative; the URL's hash counts.
      nlohmann::json::parse(R"({"data_hash":7,"url":"https://example.org/c","hash":")" + named + R"("})"),
      // A ledger entry reads before an outside URL.
      nlohmann::json::parse(R"({"url":"u","hash":"sha256:other","tholk_id":"t","entry_hash":")" + named + R"("})"),
      // The inline content in its array form.
      nlohmann::json::parse(R"(["text/plain","utf8","x",")" + named + R"("])"),
      nlohmann::json::parse(R"({"content_type":"text/plain","encoding":"utf8","data":"x","hash":")" + named + R"("})"),
  };
  for (const auto& ref : odd_references) {
    nlohmann::json b = base;
    b["was_derived_from"] = nlohmann::json::array({ref});
    out.push_back(b.dump());
  }
  // Escapes where the writer writes none, and a braid type as an array.
  std::string escaped = core::encoding::to_json_text(make_braid("escaped", 4, 4, "did:key:alice", "text/plain"));
  const std::string mime = R"("mime_type":"text/plain")";
  escaped.replace(escaped.find(mime), mime.size(), R"("mime_type":"text\/pl\u0061in")");
  out.push_back(escaped);
  nlohmann::json typed = base;
  typed["@type"] = nlohmann::json::parse(R"(["Agent"])");
  out.push_back(typed.dump());
  return out;
}

std::vector<QueryFilter> probe_filters() {
  const auto braids = probe_braids();
  const Braid& plain = braids[0];
  return {
      {},
      make_filter([&](QueryFilter& f) { f.data_hash = plain.data_hash; }),
      make_filter([](QueryFilter& f) { f.data_hash = ContentHash(std::string("sha256:none")); }),
      QueryFilter{}.with_agent(core::agents::Did("did:key:bob")),
      QueryFilter{}.with_type(core::braid::BraidType::Collection{}),
      QueryFilter{}.with_type(core::braid::BraidType::Agent{}),
      QueryFilter{}.with_type(core::braid::BraidType{}),
      make_filter([](QueryFilter& f) { f.created_after = core::types::Timestamp(5); }),
      make_filter([](QueryFilter& f) { f.created_before = core::types::Timestamp(4); }),
      make_filter([](QueryFilter& f) {
        f.created_after = core::types::Timestamp(4);
        f.created_before = core::types::Timestamp(8);
      }),
      QueryFilter{}.with_mime_type("text/plain"),
      QueryFilter{}.with_mime_type("text/"),
      make_filter([](QueryFilter& f) { f.tag = "x"; }),
      make_filter([](QueryFilter& f) { f.tag = "nope"; }),
      make_filter([](QueryFilter& f) { f.tag = kLongTag; }),
      make_filter([](QueryFilter& f) { f.tag = kLongTagVariant; }),
      make_filter([](QueryFilter& f) { f.source_ambrel = "ambrel"; }),
      make_filter([](QueryFilter& f) { f.source_gate = "gate"; }),
      make_filter([](QueryFilter& f) { f.niche = "niche \"quoted\""; }),
      make_filter([](QueryFilter& f) { f.niche = "niche"; }),
      make_filter([&](QueryFilter& f) {
        f.data_hash = braids[1].data_hash;
        f.tag = "y";
        f.source_gate = "gate";
      }),
  };
}

bool derives_from(const Braid& b, const ContentHash& hash) {
  return std::any_of(b.was_derived_from.begin(), b.was_derived_from.end(), [&](const EntityReference& ref) {
    const auto named = store::referenced_hash(ref);
    return named && *named == hash;
  });
}

// A scan keeps or leaves out a record on what the probe reads of it, never
// decoding it: a probe that read a member otherwise than the braid reader
// does (another order, the array form, an escape, a string longer than its
// scratch, a reference that reads as another alternative than its keys
// suggest) would leave out a braid a query must answer, or count one it
// must not. Over every record and criterion, the probe answers what the
// decoded braid answers.
TEST(RecordProbe, AnswersWhatTheDecodedBraidAnswers) {
  const auto filters = probe_filters();
  for (const std::string& text : record_texts()) {
    SCOPED_TRACE(text.substr(0, 300));
    const auto braid = core::encoding::from_json_text<Braid>(text);
    ASSERT_TRUE(braid.has_value()) << braid.error().to_string();
    for (std::size_t i = 0; i < filters.size(); ++i) {
      SCOPED_TRACE("filter " + std::to_string(i));
      const auto probed = probe_record(text, {.filter = &filters[i]});
      ASSERT_TRUE(probed.has_value()) << probed.error().to_string();
      EXPECT_EQ(probed->matches, store::matches(*braid, filters[i], store::MimeRule::Exact));
      EXPECT_EQ(probed->generated_at, braid->generated_at_time.nanos);
      EXPECT_EQ(probed->size, braid->size);
    }
    for (const ContentHash* hash : {&kNamed, &kOther}) {
      SCOPED_TRACE(hash->str());
      const auto probed = probe_record(text, {.derived_from = hash});
      ASSERT_TRUE(probed.has_value()) << probed.error().to_string();
      EXPECT_EQ(probed->matches, derives_from(*braid, *hash));
    }
  }
}

// An identity that decodes to more than a counting source's scratch holds.
const std::string kLongDid = "did:key:" + std::string(1500, '"');

// A text read in pieces, put together.
std::string whole(record_text::TextPieces text) {
  std::string out;
  for (std::string_view piece = text.next(); !piece.empty(); piece = text.next()) out.append(piece);
  return out;
}

// Braids with privacy terms of every level, granting none, some or many
// readers (one of them the long identity), and tags a removal reads one at
// a time (repeated, and one past the scratch).
std::vector<Braid> terms_braids() {
  const auto with_terms = [](std::string name, std::string owner, PrivacyLevel level, std::vector<Did> granted) {
    Braid b = make_braid(std::move(name), 6, 2, std::move(owner));
    b.metadata.privacy.emplace();
    b.metadata.privacy->visibility = std::move(level);
    b.metadata.privacy->granted_access = std::move(granted);
    return b;
  };
  std::vector<Braid> out;
  out.push_back(with_terms("private", "did:key:bob", PrivacyLevel::Kind::Private,
                           {Did("did:key:alice"), Did(kLongDid), Did("did:key:alice")}));
  out.push_back(with_terms("encrypted", kLongDid, PrivacyLevel::Kind::Encrypted, {}));
  out.push_back(with_terms("members", "did:key:bob", PrivacyLevel::Kind::Authenticated, {Did("did:key:carol")}));
  out.push_back(with_terms("anonymized", "did:key:bob", PrivacyLevel::anonymized_public({"title", "x"}),
                           {Did("did:key:alice")}));
  out.push_back(with_terms("public", "did:key:bob", PrivacyLevel::Kind::Public, {}));
  out.back().metadata.tags = {SharedText("a"), SharedText(kLongTag), SharedText("a"), SharedText("b")};
  return out;
}

// Each as the store writes it, with its keys sorted, and in the array form
// (its metadata's and terms' too); then terms written as the reader takes
// them but the writer never writes them.
std::vector<std::string> terms_texts() {
  std::vector<std::string> out;
  for (const Braid& b : terms_braids()) {
    const std::string text = core::encoding::to_json_text(b);
    out.push_back(text);
    const nlohmann::json object = nlohmann::json::parse(text);
    out.push_back(object.dump());
    nlohmann::json inner = object;
    nlohmann::json meta = object.at("metadata");
    if (auto p = as_array<core::privacy::PrivacyMetadata>(meta.at("privacy"))) meta["privacy"] = *p;
    if (auto m = as_array<core::braid::BraidMetadata>(meta)) inner["metadata"] = *m;
    if (auto a = as_array<Braid>(inner)) out.push_back(a->dump());
  }
  const nlohmann::json base = nlohmann::json::parse(core::encoding::to_json_text(make_braid("odd", 8, 9, "did:key:bob")));
  const char* odd_terms[] = {
      R"({"visibility":{"private":null},"granted_access":["did:key:\u0061lice"]})",
      R"({"visibility":{"anonymized_public":[["title"]]},"granted_access":["did:key:carol","did:key:bob"]})",
      R"({"granted_access":["did:key:alice"]})",  // public by default
      R"({"visibility":"encrypted","granted_access":[]})",
      R"(null)",
  };
  // Put in as text, so that their escapes stay.
  nlohmann::json slotted = base;
  slotted["metadata"]["privacy"] = nullptr;
  const std::string slot = R"("privacy":null)";
  const std::string with_slot = slotted.dump();
  for (const char* terms : odd_terms) {
    std::string text = with_slot;
    text.replace(text.find(slot), slot.size(), R"("privacy":)" + std::string(terms));
    out.push_back(std::move(text));
  }
  nlohmann::json bare = base;
  bare["metadata"] = nlohmann::json::object();  // no tags, no terms
  out.push_back(bare.dump());
  bare.erase("metadata");
  out.push_back(bare.dump());
  // Texts past the scratch with escapes of every kind, runs of escapes
  // longer than a piece and characters of every UTF-8 length, as hash,
  // agent and tag.
  std::string escapes;
  for (int i = 0; i < 30; ++i) escapes += R"(\ud83d\ude00\u00e9\u20ac)";
  escapes += std::string(100, 'x');
  for (int i = 0; i < 60; ++i) escapes += R"(\n\/\"\\\b\f\r\t\u0041\u0000)";
  escapes += R"(end\uDBFF\uDFFF)";
  for (const std::string member : {"data_hash", "was_attributed_to", "metadata"}) {
    nlohmann::json b = base;
    if (member == "metadata") {
      b["metadata"]["tags"] = nlohmann::json::array({"a", "ESCAPED", "plain"});
    } else {
      b[member] = "ESCAPED";
    }
    std::string text = b.dump();
    text.replace(text.find("ESCAPED"), 7, escapes);
    out.push_back(std::move(text));
  }
  return out;
}

// What a removal reads of a record instead of decoding it: a probe that
// read the terms otherwise than the braid reader (another order, the array
// form, an escape, a text past its scratch, a level with data) would let a
// caller remove or replace a braid it may not read, or refuse one it may;
// index texts read otherwise would leave rows of a removed braid behind.
// Over every record and reader, the terms and the texts are the decoded
// braid's.
TEST(RecordTerms, AccessTermsAndIndexTextsAreThoseOfTheDecodedBraid) {
  const Did readers[] = {Did("did:key:bob"), Did("did:key:alice"), Did("did:key:carol"), Did(kLongDid),
                         Did("did:key:alic")};
  std::vector<std::string> texts = record_texts();
  for (auto& t : terms_texts()) texts.push_back(std::move(t));
  using Visited = std::vector<std::pair<IndexText, std::string>>;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 300));
    const auto braid = core::encoding::from_json_text<Braid>(text);
    ASSERT_TRUE(braid.has_value()) << braid.error().to_string();
    auto nobody = probe_access_terms(text, nullptr);
    ASSERT_TRUE(nobody.has_value()) << nobody.error().to_string();
    EXPECT_EQ(*nobody, store::access_terms(*braid, nullptr));
    for (const Did& reader : readers) {
      SCOPED_TRACE(reader.str().substr(0, 20));
      auto terms = probe_access_terms(text, &reader);
      ASSERT_TRUE(terms.has_value()) << terms.error().to_string();
      EXPECT_EQ(*terms, store::access_terms(*braid, &reader));
    }

    Visited expected = {{IndexText::DataHash, braid->data_hash.str()},
                        {IndexText::Agent, braid->was_attributed_to.str()},
                        {IndexText::Time, std::to_string(braid->generated_at_time.nanos)}};
    for (const auto& tag : braid->metadata.tags) expected.emplace_back(IndexText::Tag, tag.str());
    Visited visited;
    auto walked = visit_index_texts(text, [&](IndexText which, const record_text::TextPieces& t) {
      visited.emplace_back(which, whole(t));
      return true;
    });
    ASSERT_TRUE(walked.has_value()) << walked.error().to_string();
    EXPECT_TRUE(*walked);
    // In the record's order, which need not be the table's; tags in theirs.
    std::stable_sort(visited.begin(), visited.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    EXPECT_EQ(visited, expected);
  }
}

// A walk that its visitor stops goes no further and says so.
TEST(RecordTerms, AWalkStopsWhereItsVisitorStopsIt) {
  const std::string text = core::encoding::to_json_text(terms_braids().back());  // tags a, long, a, b
  int calls = 0;
  auto stopped = visit_index_texts(text, [&](IndexText, const record_text::TextPieces&) { return ++calls < 2; });
  ASSERT_TRUE(stopped.has_value());
  EXPECT_FALSE(*stopped);
  EXPECT_EQ(calls, 2);

  std::vector<std::string> tags;
  auto after_long = visit_index_texts(text, [&](IndexText which, const record_text::TextPieces& t) {
    if (which == IndexText::Tag) tags.push_back(whole(t));
    return tags.size() < 2;
  });
  ASSERT_TRUE(after_long.has_value());
  EXPECT_FALSE(*after_long);
  EXPECT_EQ(tags, (std::vector<std::string>{"a", kLongTag}));
}

// A removal finds each index row by ordering the stored key against the
// key it would build, `text` ":" `id`, with the text read in pieces from
// the record: ordered otherwise than the engine orders the key built whole
// (at an escape, inside a character of several bytes, where the text ends
// and the identifier starts, or a stored key shorter or longer), a removal
// would miss the row, leave it behind, or take another braid's.
TEST(RecordText, PiecesOrderAgainstAStoredKeyAsTheKeyBuiltWholeDoes) {
  std::string long_body;
  for (int i = 0; i < 40; ++i) long_body += R"(\u00e9\ud83d\ude00\n)";
  long_body += std::string(200, 'y') + R"(\"end\\)";
  const std::string bodies[] = {"", "plain", R"(a\nb)", R"(\u00e9t\u00E9)", R"(\ud83d\ude00)", R"(\/\b\f\r\t)",
                                long_body};
  const std::string id = "urn:braid:x";
  const auto sign = [](std::strong_ordering o) { return o < 0 ? -1 : o > 0 ? 1 : 0; };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body.substr(0, 80));
    const std::string decoded = core::encoding::from_json_text<std::string>("\"" + body + "\"").value();
    const std::string key = decoded + ":" + id;
    // The key itself, its text alone, its prefixes, keys that differ from
    // it in one byte (up or down) and keys that go on past it.
    std::vector<std::string> stored = {key, key + std::string(1, '\0'), key + "z", decoded, ":" + id, ""};
    for (std::size_t n = 0; n < key.size(); n += 1 + n / 8) {
      stored.push_back(key.substr(0, n));
      for (const int delta : {-1, 1}) {
        std::string near = key;
        near[n] = static_cast<char>(static_cast<unsigned char>(near[n]) + delta);
        stored.push_back(near);
      }
    }
    for (const auto& pieces : {record_text::TextPieces::escaped(body), record_text::TextPieces(decoded)}) {
      EXPECT_EQ(whole(pieces), decoded);
      for (const std::string& s : stored) {
        SCOPED_TRACE(::testing::PrintToString(s.substr(0, 80)));
        EXPECT_EQ(sign(index_key_order(pieces, id, bytes_of(s))), sign(key <=> s));
        EXPECT_EQ(pieces.equals(s), s == decoded);
      }
    }
  }
}

// A record that decodes to hundreds of times its text was decoded (or
// taken for) to be filtered. Probing it holds a bounded scratch, whatever
// it holds, for every criterion; a text that is not a braid is read as
// safely (an error, or any answer: a scan counts a record whole before it
// keeps it).
TEST(RecordProbe, HoldsABoundedScratchWhateverTheRecordHolds) {
  if (!corvane::testing::heap_counted()) GTEST_SKIP() << "this build does not count operator new";
  Braid big = make_braid("big", 2, 2);
  std::string lists = "[";
  for (int i = 0; i < 100'000; ++i) lists += i == 0 ? "[]" : ",[]";
  big.metadata.custom["lists"] = nlohmann::json::parse(lists + "]");
  big.metadata.description = SharedText(std::string(100'000, '\n'));
  big.metadata.tags = {SharedText(std::string(20'000, '\t'))};
  const std::string text = core::encoding::to_json_text(big);
  const auto filters = probe_filters();
  (void)probe_record(text, {.filter = &filters[0]});  // once first: what is made once per process
  for (std::size_t i = 0; i < filters.size(); ++i) {
    SCOPED_TRACE("filter " + std::to_string(i));
    const std::size_t peak = corvane::testing::peak_during([&] {
      return probe_record(text, {.filter = &filters[i], .derived_from = &kNamed});
    });
    EXPECT_LE(peak, 4 * core::encoding::TextSource::kCountedText) << text.size();
  }
  // A change's reading holds no more: the one tag that decodes past the
  // scratch is read in pieces where it stands.
  const Did reader("did:key:alice");
  EXPECT_LE(corvane::testing::peak_during([&] { return probe_access_terms(text, &reader); }),
            4 * core::encoding::TextSource::kCountedText);
  std::size_t longest = 0;
  const std::size_t walked = corvane::testing::peak_during([&] {
    return visit_index_texts(text, [&](IndexText, record_text::TextPieces t) {
      std::size_t length = 0;
      for (std::string_view piece = t.next(); !piece.empty(); piece = t.next()) length += piece.size();
      longest = std::max(longest, length);
      return true;
    });
  });
  EXPECT_EQ(longest, 20'000u);
  EXPECT_LE(walked, 4 * core::encoding::TextSource::kCountedText);
  for (const std::string bad : {"", "[]", "{\"@type\":{}}", "{\"size\":\"seven\"}", "{\"data_hash\":1}", "{} x",
                                "[{\"type\":\"Agent\"},1,2,3,4,5,6,[1],8,9]"}) {
    SCOPED_TRACE(bad);
    ASSERT_FALSE(core::encoding::from_json_text<Braid>(bad).has_value());
    for (const auto& filter : filters) (void)probe_record(bad, {.filter = &filter, .derived_from = &kNamed});
    (void)probe_access_terms(bad, &reader);
    (void)visit_index_texts(bad, [](IndexText, const record_text::TextPieces& t) { return t.equals("x"); });
  }
}

}  // namespace
}  // namespace corvane::store_oskel

/*
 * Builds braids from a bare hash, a list of members, a contribution, a recorded session and a
 * ledger entry, and compares their fields with fixed values. The makers return a result, so the
 * cases that expect a braid unwrap it with value() and the refusal case reads its error. Where a
 * value can come from the factory, the session or the single record, the cases vary the inputs to
 * show which one wins. contribution() supplies the records, and derived_ids() turns a braid's
 * sources into texts that compare in one step.
 */
#include "corvane-factory/braid_factory.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "corvane-core/hash/sha256.hpp"

namespace corvane::factory {
namespace {

using core::agents::AgentRole;
using core::agents::Did;
using core::braid::Braid;
using core::braid::BraidType;
using core::braid::SummaryType;
using core::contributions::ContributionRecord;
using core::contributions::SessionContribution;
using core::entities::EntityReference;
using core::types::BraidId;
using core::types::BraidMetadata;
using core::types::ContentHash;
using core::types::SharedText;
using core::types::Timestamp;

// The identity that braids fall back to when no other agent is named. It differs from the agent in
// contribution(), so a mix-up of the two shows.
const Did kService("did:ambrel:svc");

// Keeps the order and the number of the sources. A source that is not given by identifier becomes
// a marker text instead of being skipped, so a comparison fails on a wrong kind as well as on a
// wrong count.
std::vector<std::string> derived_ids(const Braid& b) {
  std::vector<std::string> out;
  for (const auto& r : b.was_derived_from) {
    const auto* id = r.get_if<EntityReference::ById>();
    out.push_back(id ? id->braid_id.str() : "<not by id>");
  }
  return out;
}

TEST(BraidFactory, SourceNameAndHashBraid) {
  auto self = core::identity::SelfKnowledge::defaults();
  self.name = "wicket";
  const ContentHash hash("sha256:abc");

  // A factory built from the identity alone has no name of its own, so the source reads "unknown".
  // The hash text goes into the identifier as it stands, after "urn:braid:".
  const auto unnamed = BraidFactory(kService).from_hash(hash, "text/plain", 12, std::nullopt).value();
  EXPECT_EQ(unnamed.tsmk.source_ambrel, SharedText("unknown"));
  EXPECT_EQ(unnamed.id.str(), "urn:braid:sha256:abc");
  EXPECT_EQ(unnamed.was_attributed_to, kService);
  // Absent metadata gives a default record, equal to one with nothing set.
  EXPECT_EQ(unnamed.metadata, BraidMetadata{});
  EXPECT_EQ(unnamed.size, 12u);
  EXPECT_EQ(unnamed.mime_type.str(), "text/plain");

  BraidMetadata given;
  given.title = SharedText("T");
  given.tags = {SharedText("x")};
  // The source name now comes from self.name. A size of 0 is accepted here, and the given metadata
  // arrives unchanged.
  const auto named = BraidFactory::from_self_knowledge(kService, self).from_hash(hash, "a/b", 0, given).value();
  EXPECT_EQ(named.tsmk.source_ambrel, SharedText("wicket"));
  EXPECT_EQ(named.metadata, given);
  EXPECT_FALSE(named.tsmk.compression.has_value());
}

TEST(BraidFactory, ContextGoesToEveryBuilder) {
  const auto ctx = core::braid::BraidContext::with_uris("urn:vocab#", "urn:base/");
  // The context is set on the factory and not passed to the maker, so a braid made afterwards has
  // to carry it without being told.
  const auto factory = BraidFactory(kService).with_context(ctx);
  const auto b = factory.from_hash(ContentHash("sha256:1"), "x/y", 1, std::nullopt).value();
  EXPECT_EQ(b.context, ctx);
}

TEST(BraidFactory, MetaBraidOverTwoMembers) {
  const std::vector<BraidId> members{BraidId("urn:braid:a"), BraidId("urn:braid:b")};
  const auto b = BraidFactory(kService).meta_braid(members, SummaryType::Custom{"c"}, std::nullopt, core::memory::unlimited()).value();

  // SHA-256 of the 22 bytes "urn:braid:aurn:braid:b".
  const std::string expected = "sha256:376d35d557803f23b9dddd5cf6230113864a618cc191713c1a22f9360eebd99a";
  EXPECT_EQ(b.data_hash.str(), expected);
  EXPECT_EQ(b.id.str(), "urn:braid:" + expected);
  // A meta-braid has no content of its own to measure: its hash covers the members' identifiers,
  // and its size stays 0.
  EXPECT_EQ(b.size, 0u);
  EXPECT_EQ(b.mime_type.str(), "application/vnd.tessmark.meta-braid");
  const auto* collection = b.braid_type.get_if<BraidType::Collection>();
  ASSERT_NE(collection, nullptr);
  EXPECT_EQ(collection->member_count, 2u);
  EXPECT_EQ(collection->summary_type, SummaryType(SummaryType::Custom{"c"}));
  ASSERT_TRUE(b.tsmk.compression.has_value());
  // The ratio is one braid over the number of members, here 1/2. That is exact in binary, so a
  // plain equality holds; three members would need a tolerance.
  EXPECT_EQ(b.tsmk.compression->ratio, 0.5);
  EXPECT_EQ(b.tsmk.compression->branch_count, 1u);
  EXPECT_EQ(b.tsmk.compression->vertex_count, 2u);
  // The members appear both here and in was_derived_from, in the order they were given.
  EXPECT_EQ(b.tsmk.compression->summarizes, members);
  EXPECT_EQ(derived_ids(b), (std::vector<std::string>{"urn:braid:a", "urn:braid:b"}));
  EXPECT_EQ(b.was_attributed_to, kService);
  EXPECT_FALSE(b.tsmk.session_ref.has_value());
}

TEST(BraidFactory, MetaBraidHashIsOverConcatenatedIdentifiers) {
  const BraidFactory f(kService);
  auto hash_of = [&](std::vector<BraidId> m) {
    return f.meta_braid(m, SummaryType::Custom{""}, std::nullopt, core::memory::unlimited()).value().data_hash;
  };
  // Both lists join to "abc": the hash sees no separator or length between identifiers, so
  // different lists can share a hash. Order still counts, as "ab" and "ba" differ in the next
  // check.
  EXPECT_EQ(hash_of({BraidId("ab"), BraidId("c")}), hash_of({BraidId("a"), BraidId("bc")}));
  EXPECT_NE(hash_of({BraidId("a"), BraidId("b")}), hash_of({BraidId("b"), BraidId("a")}));

  // Duplicates are kept as members and as sources.
  const auto dup = f.meta_braid(std::vector<BraidId>{BraidId("x"), BraidId("x")}, SummaryType::Custom{""},
                                std::nullopt, core::memory::unlimited()).value();
  EXPECT_EQ(derived_ids(dup), (std::vector<std::string>{"x", "x"}));
}

TEST(BraidFactory, SummariesShareTheHashAndDifferInSessionRef) {
  const BraidFactory f(kService);
  const std::vector<BraidId> members{BraidId("urn:braid:a"), BraidId("urn:braid:b")};
  const auto session = f.session_summary("s-1", members, std::nullopt, core::memory::unlimited()).value();
  // The first time, 5, is later than the second, 3. The maker accepts the pair and keeps it in the
  // given order.
  const auto temporal = f.temporal_summary(Timestamp(5), Timestamp(3), members, std::nullopt, core::memory::unlimited()).value();
  // The identifier follows from the hash, and the hash from the members alone. Two summaries of
  // different kinds over the same members therefore have one identifier, and only their other
  // fields tell them apart.
  EXPECT_EQ(session.id, temporal.id);
  EXPECT_EQ(session.tsmk.session_ref, std::optional<SharedText>(SharedText("s-1")));
  EXPECT_FALSE(temporal.tsmk.session_ref.has_value());
  EXPECT_EQ(session.braid_type.get_if<BraidType::Collection>()->summary_type,
            SummaryType(SummaryType::Session{"s-1"}));
  EXPECT_EQ(temporal.braid_type.get_if<BraidType::Collection>()->summary_type,
            SummaryType(SummaryType::Temporal{Timestamp(5), Timestamp(3)}));
}

// A meta-braid over no members would carry the ratio 1/0, which no stored or
// sent braid can hold; each maker refuses it instead.
TEST(BraidFactory, MetaBraidOverNoMembersIsRefused) {
  const BraidFactory f(kService);
  const std::vector<BraidId> none;
  // The allowance is unlimited in all three calls, so the refusal can come only from the empty
  // list and not from a spent budget.
  const std::vector<FactoryResult<Braid>> results = {
      f.meta_braid(none, SummaryType::Custom{""}, std::nullopt, core::memory::unlimited()),
      f.session_summary("s", none, std::nullopt, core::memory::unlimited()),
      f.temporal_summary(Timestamp(1), Timestamp(2), none, std::nullopt, core::memory::unlimited()),
  };
  for (const auto& r : results) {
    // Stops before error() is read from a result that holds a braid.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), FactoryError::Kind::InvalidInput);
    EXPECT_EQ(r.error().to_string(), "Invalid input: meta-braid needs at least one member");
  }
}

// The two parameters are the inputs that change how a braid is built: a session decides the
// activity type and the session reference, and a time other than 0 replaces the build time. The
// remaining values are fixed, and the tests below compare against them.
ContributionRecord contribution(std::optional<std::string> session = std::nullopt, std::uint64_t time = 0) {
  ContributionRecord r;
  r.agent = Did("did:key:alice");
  r.role = AgentRole::custom("reviewer");
  r.content_hash = ContentHash("sha256:c0");
  r.mime_type = "text/markdown";
  r.size = 42;
  r.timestamp = Timestamp(time);
  r.description = "wrote it";
  r.session_id = std::move(session);
  r.domain = {{"k", nlohmann::json(1)}};
  return r;
}

TEST(BraidFactory, ContributionBraids) {
  const BraidFactory f(kService);
  const auto plain = f.from_contribution(contribution()).value();
  // The contributing agent gets the attribution, not the service that runs the factory.
  EXPECT_EQ(plain.was_attributed_to, Did("did:key:alice"));
  ASSERT_TRUE(plain.was_generated_by.has_value());
  const auto& activity = *plain.was_generated_by;
  // With no session the activity counts as a creation; the record with session "s-9" below turns
  // it into a session commit.
  EXPECT_EQ(activity.activity_type, core::activities::ActivityType::Kind::Creation);
  ASSERT_EQ(activity.was_associated_with.size(), 1u);
  EXPECT_EQ(activity.was_associated_with[0].agent, Did("did:key:alice"));
  EXPECT_EQ(activity.was_associated_with[0].role, AgentRole::custom("reviewer"));
  EXPECT_FALSE(activity.was_associated_with[0].on_behalf_of.has_value());
  EXPECT_EQ(activity.metadata.description, std::optional<std::string>("wrote it"));
  EXPECT_FALSE(plain.tsmk.session_ref.has_value());
  EXPECT_EQ(plain.tsmk.source_ambrel, SharedText("unknown"));
  // The one description is written twice, to the activity above and to the braid's own metadata.
  EXPECT_EQ(plain.metadata.description, std::optional<SharedText>(SharedText("wrote it")));
  EXPECT_EQ(plain.metadata.custom.at("k"), nlohmann::json(1));
  EXPECT_EQ(plain.mime_type.str(), "text/markdown");
  EXPECT_EQ(plain.size, 42u);
  EXPECT_NE(plain.generated_at_time.nanos, 0u);  // the build time stays for timestamp 0

  auto own_source = contribution("s-9", 77);
  // A source named by the record wins over the factory's own, which was "unknown" for the plain
  // record.
  own_source.source_ambrel = "elsewhere";
  const auto in_session = f.from_contribution(own_source).value();
  EXPECT_EQ(in_session.was_generated_by->activity_type, core::activities::ActivityType::Kind::SessionCommit);
  EXPECT_EQ(in_session.tsmk.session_ref, std::optional<SharedText>(SharedText("s-9")));
  EXPECT_EQ(in_session.generated_at_time, Timestamp(77));
  EXPECT_EQ(in_session.tsmk.source_ambrel, SharedText("elsewhere"));
}

TEST(BraidFactory, SessionBraids) {
  SessionContribution s;
  s.session_id = "sess";
  s.source_ambrel = "morvish";
  s.niche = "bio";
  s.ledger_entry = "chain|sha256:e|7";
  auto own = contribution("own-session");
  own.source_ambrel = "own-source";
  // The first record names neither session nor source and must take both from the session; the
  // second names its own and must keep them.
  s.contributions = {contribution(), own};

  const auto braids = BraidFactory(kService).from_session(s, core::memory::unlimited()).value();
  ASSERT_EQ(braids.size(), 2u);
  EXPECT_EQ(braids[0].tsmk.session_ref, std::optional<SharedText>(SharedText("sess")));
  EXPECT_EQ(braids[0].tsmk.source_ambrel, SharedText("morvish"));
  EXPECT_EQ(braids[1].tsmk.session_ref, std::optional<SharedText>(SharedText("own-session")));
  EXPECT_EQ(braids[1].tsmk.source_ambrel, SharedText("own-source"));
  for (const auto& b : braids) {
    // This holds for the first record too, which alone would have been a creation: the session's
    // identifier is filled in before the activity type is chosen.
    EXPECT_EQ(b.was_generated_by->activity_type, core::activities::ActivityType::Kind::SessionCommit);
    EXPECT_EQ(b.tsmk.niche, std::optional<SharedText>(SharedText("bio")));
    ASSERT_TRUE(b.tsmk.ledger_commit.has_value());
    // The session's one entry text, "chain|sha256:e|7", is split at the bars into these three
    // parts, and both braids carry them.
    EXPECT_EQ(b.tsmk.ledger_commit->tholk_id, SharedText("chain"));
    EXPECT_EQ(b.tsmk.ledger_commit->entry_hash, ContentHash("sha256:e"));
    EXPECT_EQ(b.tsmk.ledger_commit->index, 7u);
  }

  // A ledger text that cannot be parsed leaves the commit absent; it does not fail the session.
  s.ledger_entry = "not a ledger entry";
  s.niche.reset();
  const auto unparsed = BraidFactory(kService).from_session(s, core::memory::unlimited()).value();
  EXPECT_FALSE(unparsed[0].tsmk.ledger_commit.has_value());
  EXPECT_FALSE(unparsed[0].tsmk.niche.has_value());
}

TEST(BraidFactory, LedgerEntryBraid) {
  // The entry's hash and the data's hash differ on purpose: the data's makes the braid identifier,
  // and the entry's goes into the source reference checked at the end.
  LedgerEntryRecord entry{"chain-1", ContentHash("sha256:entry"), 3, ContentHash("sha256:data"), "a/b", 9, {}};
  const auto b = BraidFactory(kService).from_ledger_entry(entry).value();
  EXPECT_EQ(b.id.str(), "urn:braid:sha256:data");
  EXPECT_EQ(b.was_attributed_to, kService);
  ASSERT_TRUE(b.tsmk.ledger_commit.has_value());
  EXPECT_EQ(b.tsmk.ledger_commit->index, 3u);
  ASSERT_EQ(b.was_derived_from.size(), 1u);
  EXPECT_EQ(b.was_derived_from[0], EntityReference::by_ledger_entry("chain-1", ContentHash("sha256:entry")));
}

TEST(BraidFactory, ComputeSha256) {
  const std::string text = "abc";
  // Reading char data through a pointer to unsigned bytes is allowed by the aliasing rules. The
  // digest comes out in lowercase hex behind "sha256:".
  EXPECT_EQ(compute_sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())).str(),
            "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace corvane::factory

/*
 * Sessions built by hand go through CompressionEngine, and each result is checked as one of three
 * shapes: None with a discard reason, Single with one braid, or Multiple with braids and a
 * summary. The engine analyses a session, picks a strategy and then builds through a shared
 * BraidFactory, which a discarded session never needs. Besides the braid's fields, the tests pin
 * the JSON and compact forms of a result, its round trips, and the exact texts of errors.
 * References and pointers taken from a result point into it, so the result has to outlive them.
 */
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "corvane-compression/compression_engine.hpp"
#include "corvane-core/encoding/api.hpp"
#include "session_fixture.hpp"

namespace corvane::compression {
namespace {

using core::braid::Braid;
using core::encoding::to_json_text;
using testing::make_session;
using testing::make_vertex;
using Ref = core::entities::EntityReference;

// The DID given here shows up only on summaries, which the factory's own agent is credited with. A
// session's braid is credited to the agent of the vertex it was taken from.
std::shared_ptr<const factory::BraidFactory> shared_factory() {
  return std::make_shared<const factory::BraidFactory>(core::agents::Did("did:ambrel:test"));
}

CompressionEngine engine() { return CompressionEngine(shared_factory()).with_source("corvane"); }

// 1,001 committed vertices in a chain: planned in levels, so compressed to
// the session's braid and a summary.
Session planned_in_levels() {
  Session s = make_session({});
  for (int i = 0; i < 1001; ++i) {
    // Only v0 gets an empty parent list, so the chain has one root and one tip, v1000. The count
    // is one above the default size threshold of 1000, the smallest chain that is planned in
    // levels.
    s.add_vertex(make_vertex({"v" + std::to_string(i),
                              i ? std::vector<std::string>{"v" + std::to_string(i - 1)} : std::vector<std::string>{}}));
  }
  return s;
}

// a (root, alice) -> b (bob, committed) -> c (carol, uncommitted); ends at 5000.
Session three_vertices() {
  Session s = make_session({{"a", {}, true, "did:key:alice", "sha256:aa", 10},
                            {"b", {"a"}, true, "did:key:bob", "sha256:bb", 20},
                            {"c", {"b"}, false, "did:key:carol", "sha256:cc", 30}});
  // The type and size are set on b alone, so finding them on the braid shows that they came from
  // the last committed vertex.
  s.vertices[1].mime_type = "application/json";
  s.vertices[1].size = 77;
  s.ended_at = core::types::Timestamp(5000);
  s.compute_units = 2.5;
  return s;
}

TEST(CompressionEngine, SingleBraidOfTheWholeSession) {
  const Session s = three_vertices();
  auto result = engine().compress(s, core::memory::unlimited());
  ASSERT_TRUE(result) << result.error().to_string();
  // get_if gives null when the result holds another shape, so the assertion after it stops the
  // test before the braid is read.
  const auto* single = std::get_if<CompressionResult::Single>(&result->value);
  ASSERT_NE(single, nullptr);
  const Braid& b = single->braid;

  // The last committed vertex (b), not the last vertex (c).
  EXPECT_EQ(b.data_hash.str(), "sha256:bb");
  // The identifier is built from the content hash: sha256:bb becomes urn:braid:sha256:bb.
  EXPECT_EQ(b.id.str(), "urn:braid:sha256:bb");
  EXPECT_EQ(b.mime_type.str(), "application/json");
  EXPECT_EQ(b.size, 77u);
  EXPECT_EQ(b.was_attributed_to.str(), "did:key:bob");
  EXPECT_FALSE(b.is_signed());

  EXPECT_EQ(b.metadata.title->str(), "Session s1");
  EXPECT_EQ(b.metadata.description->str(), "Compressed from 3 vertices (2 committed)");
  EXPECT_TRUE(b.metadata.tags.empty());
  EXPECT_TRUE(b.metadata.custom.empty());

  EXPECT_EQ(b.tsmk.source_ambrel->str(), "corvane");
  EXPECT_EQ(b.tsmk.session_ref, core::types::SharedText("s1"));
  ASSERT_TRUE(b.tsmk.compression);
  EXPECT_EQ(b.tsmk.compression->vertex_count, 3u);
  EXPECT_EQ(b.tsmk.compression->branch_count, 0u);
  // One braid stands for three vertices, the uncommitted one included. Exact equality works
  // because the expected value is the same double division.
  EXPECT_EQ(b.tsmk.compression->ratio, 1.0 / 3.0);
  EXPECT_TRUE(b.tsmk.compression->summarizes.empty());
  EXPECT_FALSE(b.tsmk.niche);
  EXPECT_FALSE(b.tsmk.ledger_commit);

  // Derived from the root content, which the activity also used.
  ASSERT_EQ(b.was_derived_from.size(), 1u);
  EXPECT_EQ(b.was_derived_from[0], Ref::by_hash(core::types::ContentHash("sha256:aa")));

  ASSERT_TRUE(b.was_generated_by);
  const auto& act = *b.was_generated_by;
  EXPECT_EQ(act.activity_type, core::activities::ActivityType::Kind::SessionCommit);
  // Only the prefix is compared, since the session does not determine the UUID that follows it.
  EXPECT_TRUE(act.id.str().starts_with("urn:activity:uuid:"));
  EXPECT_EQ(act.tsmk.session_ref, "s1");
  EXPECT_EQ(act.tsmk.compute_units, 2.5);
  EXPECT_EQ(act.started_at_time.nanos, 1000u);
  EXPECT_EQ(act.ended_at_time, core::types::Timestamp(5000));
  ASSERT_EQ(act.used.size(), 1u);
  EXPECT_EQ(act.used[0].entity, Ref::by_hash(core::types::ContentHash("sha256:aa")));
  EXPECT_EQ(act.used[0].role, core::activities::EntityRole::Kind::Reference);
  EXPECT_FALSE(act.used[0].time);
  EXPECT_FALSE(act.used[0].extent);
  // Every agent, carol with only an uncommitted vertex too.
  std::vector<std::string> agents;
  for (const auto& assoc : act.was_associated_with) {
    EXPECT_EQ(assoc.role, core::agents::AgentRole::contributor());
    EXPECT_FALSE(assoc.on_behalf_of);
    EXPECT_FALSE(assoc.had_plan);
    agents.push_back(assoc.agent.str());
  }
  // Sorting keeps the check independent of the order in which the agents are listed.
  std::sort(agents.begin(), agents.end());
  EXPECT_EQ(agents, (std::vector<std::string>{"did:key:alice", "did:key:bob", "did:key:carol"}));

  ASSERT_EQ(result->braids().size(), 1u);
  // Comparing addresses shows that braids() hands out pointers to the braids inside the result,
  // not to copies.
  EXPECT_EQ(result->braids()[0], &b);

  // The result's braid reads back from its JSON form.
  auto again = core::encoding::from_json_text<CompressionResult>(to_json_text(*result));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(to_json_text(*again), to_json_text(*result));
}

TEST(CompressionEngine, SessionShapesThatChangeTheBraid) {
  // Every vertex has parents (outside the session): nothing used, no derivations.
  Session orphans = make_session({{"a", {"elsewhere"}}, {"b", {"a"}}});
  // No end time, no compute units.
  orphans.ended_at.reset();
  auto braid = engine().compress(orphans, core::memory::unlimited());
  ASSERT_TRUE(braid);
  const Braid& b = std::get<CompressionResult::Single>(braid->value).braid;
  // A vertex counts as a root only when it names no parents at all. Here a names one that is not
  // in the session, so it is not a root and leaves the list empty.
  EXPECT_TRUE(b.was_derived_from.empty());
  EXPECT_TRUE(b.was_generated_by->used.empty());
  EXPECT_FALSE(b.was_generated_by->ended_at_time);
  EXPECT_EQ(b.was_generated_by->tsmk.compute_units, 0.0);  // present, also when 0

  // Several roots in session order, a repeated hash kept twice.
  Session roots = make_session({{"r1", {}, true, "did:x", "sha256:same"}, {"r2", {}, true, "did:x", "sha256:same"},
                                {"r3"}, {"t", {"r1", "r2", "r3"}}});
  auto multi_root = engine().compress(roots, core::memory::unlimited());
  ASSERT_TRUE(multi_root);
  const Braid& m = std::get<CompressionResult::Single>(multi_root->value).braid;
  // r1 and r2 share sha256:same and r3 takes its hash from its id, so the list is same, same, r3.
  // Dropping duplicates would leave two entries, and index 2 would not exist.
  ASSERT_EQ(m.was_derived_from.size(), 3u);
  EXPECT_EQ(m.was_derived_from[2], Ref::by_hash(core::types::ContentHash("sha256:r3")));
  EXPECT_EQ(m.was_generated_by->used.size(), 3u);
}

TEST(CompressionEngine, DiscardedSessionsBuildNothing) {
  // No factory at all: a discard must not reach it.
  const CompressionEngine bare(nullptr);
  struct Case {
    std::string label;
    Session session;
    std::string json;
  };
  Session exploratory = make_session({{"a", {}, false}});
  // Each session has one cause for its discard. The rolled back one and the ephemeral one both
  // hold a committed vertex, so it is the outcome or the hint that decides, not a lack of content.
  const Case cases[] = {
      {"rollback", make_session({{"a"}}, SessionOutcome::Rollback), R"({"None":{"reason":"Rollback"}})"},
      {"empty", make_session({}), R"({"None":{"reason":"EmptySession"}})"},
      {"exploratory", exploratory, R"({"None":{"reason":"ExploratoryOnly"}})"},
      {"ephemeral", make_session({{"a"}}, SessionOutcome::Committed, CompressionHint::Ephemeral),
       R"({"None":{"reason":"Ephemeral"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = bare.compress(c.session, core::memory::unlimited());
    ASSERT_TRUE(r);
    EXPECT_EQ(to_json_text(*r), c.json);
    // The text and the JSON value are made by separate calls, so both are held to the same
    // expected form.
    EXPECT_EQ(core::encoding::to_json_value(*r), nlohmann::json::parse(c.json));
    EXPECT_TRUE(r->braids().empty());
  }
  auto rollback = bare.compress(make_session({{"a"}}, SessionOutcome::Rollback), core::memory::unlimited());
  // The first byte is the index of None among the result's shapes, the second the index of
  // Rollback among the discard reasons.
  EXPECT_EQ(core::encoding::to_compact(*rollback), (std::vector<std::uint8_t>{0, 0}));
}

TEST(CompressionEngine, MultipleResultStoresTheSummaryLast) {
  const Session s = planned_in_levels();
  auto result = engine().compress(s, core::memory::unlimited());
  ASSERT_TRUE(result) << result.error().to_string();
  const auto* multiple = std::get_if<CompressionResult::Multiple>(&result->value);
  ASSERT_NE(multiple, nullptr);
  ASSERT_EQ(multiple->braids.size(), 1u);
  ASSERT_TRUE(multiple->summary);
  const Braid& braid = multiple->braids[0];
  const Braid& summary = *multiple->summary;

  EXPECT_EQ(braid.data_hash.str(), "sha256:v1000");
  EXPECT_EQ(braid.tsmk.compression->vertex_count, 1001u);
  EXPECT_EQ(braid.tsmk.compression->ratio, 1.0 / 1001.0);

  // The summary stands for the braid alone.
  EXPECT_EQ(summary.mime_type.str(), factory::kMetaBraidMimeType);
  EXPECT_EQ(summary.tsmk.session_ref, core::types::SharedText("s1"));
  ASSERT_TRUE(summary.tsmk.compression);
  // The summary lists what it covers by braid identifier, whereas the session's own braid leaves
  // this list empty.
  EXPECT_EQ(summary.tsmk.compression->summarizes, std::vector<core::types::BraidId>{braid.id});
  // One summary over one braid gives 1.0; the 1,001 vertices below that braid do not enter into
  // it.
  EXPECT_EQ(summary.tsmk.compression->ratio, 1.0);
  ASSERT_EQ(summary.was_derived_from.size(), 1u);
  // A summary refers to its source by identifier, while a session's braid refers to root content
  // by hash.
  EXPECT_EQ(summary.was_derived_from[0], Ref(Ref::ById{braid.id}));
  EXPECT_EQ(summary.was_attributed_to.str(), "did:ambrel:test");

  const auto all = result->braids();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], &braid);
  EXPECT_EQ(all[1], &summary);

  // JSON: the braids, then the summary; compact: index 2, one braid, tag 1.
  const std::string text = to_json_text(*result);
  EXPECT_TRUE(text.starts_with(R"({"Multiple":{"braids":[{"@context")")) << text.substr(0, 60);
  EXPECT_NE(text.find(R"(],"summary":{"@context")"), std::string::npos);
  const auto bytes = core::encoding::to_compact(*result);
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes[0], 2);
  EXPECT_EQ(bytes[1], 1);
  // The size is worked out by a separate call and has to match the bytes really written.
  EXPECT_EQ(core::encoding::compact_size(*result), bytes.size());
  auto back = core::encoding::from_compact<CompressionResult>(bytes);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(to_json_text(*back), text);
}

TEST(CompressionEngine, PerBranchIsCarriedOutLikeLevels) {
  // 150 vertices, one tip, three parents named twice: planned per branch.
  Session s = make_session({{"v0"}});
  // Each round adds two vertices and makes the previous chain vertex a parent twice, once for the
  // side vertex and once for the next link. Three rounds give v0, v1 and v2 two children each, and
  // seven vertices in all.
  for (int i = 1; i <= 3; ++i) {
    const std::string prev = "v" + std::to_string(i - 1);
    s.add_vertex(make_vertex({"side" + std::to_string(i), {prev}}));
    s.add_vertex(make_vertex({"v" + std::to_string(i), {prev, "side" + std::to_string(i)}}));
  }
  // The plain links v4 to v146 bring the seven vertices to 150. Each side vertex is a parent of
  // the next link, so v146 is the only tip, and one tip over three branch points gives a ratio of
  // 1/3, below the 0.5 limit.
  for (int i = 4; s.vertices.size() < 150; ++i) {
    s.add_vertex(make_vertex({"v" + std::to_string(i), {"v" + std::to_string(i - 1)}}));
  }
  auto result = engine().compress(s, core::memory::unlimited());
  ASSERT_TRUE(result);
  const auto* multiple = std::get_if<CompressionResult::Multiple>(&result->value);
  ASSERT_NE(multiple, nullptr);
  // The per-branch plan still yields one braid for the whole session plus a summary, not one braid
  // for each branch point.
  EXPECT_EQ(multiple->braids.size(), 1u);
  EXPECT_TRUE(multiple->summary);
  EXPECT_EQ(multiple->braids[0].tsmk.compression->branch_count, 3u);
}

TEST(CompressionEngine, SourceNameAndMissingCommits) {
  const CompressionEngine unnamed(shared_factory());
  EXPECT_EQ(unnamed.source().str(), "unknown");
  auto r = unnamed.compress(make_session({{"a"}}), core::memory::unlimited());
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<CompressionResult::Single>(r->value).braid.tsmk.source_ambrel->str(), "unknown");

  // Asked directly for a session without commits.
  const Session none = make_session({{"a", {}, false}});
  const auto analysis = SessionAnalyzer().analyze(none, core::memory::unlimited());
  ASSERT_TRUE(analysis);
  // compress() would discard this session as exploratory before building a braid, so the error is
  // reached only by calling compress_single() with an analysis made beforehand.
  auto single = unnamed.compress_single(none, *analysis, core::memory::unlimited());
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().kind(), CompressionError::Kind::NoCommittedVertices);
  EXPECT_EQ(single.error().to_string(), "No committed vertices in session");
}

TEST(CompressionError, DisplayTexts) {
  using K = CompressionError::Kind;
  struct Case {
    CompressionError error;
    std::string text;
  };
  // A kind with a message gives that kind's prefix and the message. Wrapping a factory or core
  // error takes the kind from the wrapped error and puts a prefix before its own text. The checks
  // after the loop pick entries 2 and 3 by position, so new entries belong after those.
  const Case cases[] = {
      {{K::Analysis, "x"}, "Analysis error: x"},
      {{K::InvalidSession, "x"}, "Invalid session: x"},
      {CompressionError(factory::FactoryError::invalid_input("x")), "Factory error: Invalid input: x"},
      {CompressionError(core::error::CorvaneError::validation("data_hash is required")),
       "Core error: validation error: data_hash is required"},
      {{K::Serialization, "x"}, "Serialization error: x"},
      {{K::Configuration, "x"}, "Configuration error: x"},
      {CompressionError::no_committed_vertices(), "No committed vertices in session"},
      {{K::Internal, "x"}, "Internal error: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
  EXPECT_EQ(cases[2].error.kind(), K::Factory);
  ASSERT_NE(cases[2].error.factory_error(), nullptr);
  EXPECT_EQ(cases[3].error.kind(), K::Core);
  ASSERT_NE(cases[3].error.core_error(), nullptr);
}

TEST(CompressionResult, ReaderRefusals) {
  using core::encoding::from_json_text;
  struct Case {
    std::string text;
    std::string error;
  };
  // The columns show how far the reader got before it could refuse. "None" with its quotes ends at
  // column 6, and "Gone" ends at column 24 of its text. A missing field is known only when the
  // inner object closes, which is column 28 in the last case.
  const Case cases[] = {
      {R"("None")", "invalid type: unit variant, expected struct variant at line 1 column 6"},
      {R"({"None":{"reason":"Gone"}})",
       "unknown variant `Gone`, expected one of `Rollback`, `EmptySession`, `ExploratoryOnly`, `BelowThreshold`, "
       "`Duplicate`, `Ephemeral` at line 1 column 24"},
      {R"({"Other":1})", "unknown variant `Other`, expected one of `None`, `Single`, `Multiple` at line 1 column 8"},
      {R"({"Multiple":{"summary":null}})", "missing field `braids` at line 1 column 28"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = from_json_text<CompressionResult>(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  // Unlike a missing list, an empty one is accepted, and a null summary adds no entry to braids().
  auto empty_multiple = from_json_text<CompressionResult>(R"({"Multiple":{"braids":[],"summary":null}})");
  ASSERT_TRUE(empty_multiple);
  EXPECT_TRUE(empty_multiple->braids().empty());
}

}  // namespace
}  // namespace corvane::compression

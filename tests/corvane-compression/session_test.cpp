#include <gtest/gtest.h>

#include <sstream>
#include <nlohmann/json.hpp>

#include "corvane-compression/session.hpp"
#include "session_fixture.hpp"

namespace corvane::compression {
namespace {

using testing::diamond;
using testing::ids;
using testing::make_session;
using Ids = std::vector<std::string>;

std::vector<std::string> hashes(const std::vector<core::types::ContentHash>& hs) {
  std::vector<std::string> out;
  for (const auto& h : hs) out.push_back(h.str());
  return out;
}

TEST(Session, MeasuresOfTheDiamond) {
  const Session s = diamond();
  EXPECT_EQ(ids(s.tips()), Ids{"d"});
  EXPECT_EQ(ids(s.roots()), Ids{"a"});
  EXPECT_EQ(ids(s.committed_vertices()), (Ids{"a", "b", "c", "d"}));
  EXPECT_EQ(hashes(s.unique_outputs()), Ids{"sha256:d"});
  EXPECT_TRUE(s.has_single_outcome());
  EXPECT_EQ(s.branch_count(), 1u);  // a is named twice
  EXPECT_EQ(s.max_depth(), 2u);

  DepthWalk walk(s);
  const std::size_t expected[] = {0, 1, 1, 2};
  for (std::size_t i = 0; i < s.vertices.size(); ++i) {
    EXPECT_EQ(walk.depth_of(s.vertices[i]), expected[i]) << s.vertices[i].id;
  }
}

TEST(Session, MeasuresOfSmallShapes) {
  struct Case {
    std::string label;
    Session session;
    Ids tips, roots;
    Ids unique_outputs;
    std::size_t branch_count, max_depth;
  };
  const Case cases[] = {
      {"no vertices", make_session({}), {}, {}, {}, 0, 0},
      {"one vertex", make_session({{"a", {}}}), {"a"}, {"a"}, {"sha256:a"}, 0, 0},
      // Parents outside the session make no root, but depth 1.
      {"unknown parent", make_session({{"a", {"ghost"}}}), {"a"}, {}, {"sha256:a"}, 0, 1},
      {"two name one unknown parent", make_session({{"a", {"ghost"}}, {"b", {"ghost"}}}), {"a", "b"}, {}, {"sha256:a", "sha256:b"}, 1, 1},
      {"parent listed twice by one vertex", make_session({{"a", {}}, {"b", {"a", "a"}}}), {"b"}, {"a"}, {"sha256:b"}, 1, 1},
      {"equal hashes stay apart", make_session({{"a", {}, true, "did:x", "sha256:same"}, {"b", {}, true, "did:x", "sha256:same"}}),
       {"a", "b"}, {"a", "b"}, {"sha256:same", "sha256:same"}, 0, 0},
      {"uncommitted tip is a tip but no output", make_session({{"a", {}}, {"b", {"a"}, false}}), {"b"}, {"a"}, {}, 0, 1},
      {"self parent is no tip", make_session({{"a", {"a"}}, {"b", {}}}), {"b"}, {"b"}, {"sha256:b"}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ids(c.session.tips()), c.tips);
    EXPECT_EQ(ids(c.session.roots()), c.roots);
    EXPECT_EQ(hashes(c.session.unique_outputs()), c.unique_outputs);
    EXPECT_EQ(c.session.has_single_outcome(), c.unique_outputs.size() < 2);
    EXPECT_EQ(c.session.branch_count(), c.branch_count);
    EXPECT_EQ(c.session.max_depth(), c.max_depth);
  }
}

TEST(Session, ContributorsAndSpan) {
  const Session s = make_session({{"a", {}, true, "did:x", "", 50},
                                  {"b", {"a"}, false, "did:y", "", 20},
                                  {"c", {"b"}, true, "did:x", "", 90}});
  const auto agents = s.contributors();
  ASSERT_EQ(agents.size(), 2u);  // uncommitted vertices' agents count too
  EXPECT_EQ(agents[0].str(), "did:x");
  EXPECT_EQ(agents[1].str(), "did:y");
  EXPECT_EQ(s.temporal_span(), 70u);
  EXPECT_EQ(make_session({{"a", {}, true, "did:x", "", 50}}).temporal_span(), 0u);
  EXPECT_TRUE(make_session({}).contributors().empty());
}

// A cycle must neither recurse without end nor hang: a parent met again
// while its own depth is still being worked out counts 0.
TEST(SessionDepth, CyclesFinishWithBackEdgesCountingZero) {
  // a and b name each other; c hangs off the cycle and is its only tip.
  const Session s = make_session({{"a", {"b"}}, {"b", {"a"}}, {"c", {"a"}}});
  EXPECT_EQ(ids(s.tips()), Ids{"c"});
  EXPECT_EQ(s.max_depth(), 3u);  // c -> a -> b -> (a: back edge, 0)

  DepthWalk walk(s);
  EXPECT_EQ(walk.depth_of(s.vertices[0]), 2u);  // a -> b -> (a, 0)
  EXPECT_EQ(walk.depth_of(s.vertices[1]), 1u);  // memoised while a was worked out
  EXPECT_EQ(walk.depth_of(s.vertices[2]), 3u);

  // A vertex naming itself: one step onto the back edge.
  const Session self = make_session({{"x", {"x"}}});
  EXPECT_EQ(DepthWalk(self).depth_of(self.vertices[0]), 1u);
  EXPECT_EQ(self.max_depth(), 0u);  // no tips

  // A cycle alone has no tips at all.
  EXPECT_EQ(make_session({{"a", {"b"}}, {"b", {"a"}}}).max_depth(), 0u);
}

TEST(SessionDepth, RepeatedIdentifierResolvesToTheLaterVertex) {
  // Two vertices "p": the later has a parent, so a child of "p" is 2 deep.
  const Session s = make_session({{"root", {}}, {"p", {}}, {"p", {"root"}}, {"child", {"p"}}});
  EXPECT_EQ(s.max_depth(), 2u);
}

// A chain as long as a session may be must not exhaust the call stack.
TEST(SessionDepth, MillionVertexChain) {
  constexpr std::size_t kLength = 1'000'000;
  Session s;
  s.vertices.resize(kLength);
  for (std::size_t i = 0; i < kLength; ++i) {
    s.vertices[i].id = "v" + std::to_string(i);
    if (i > 0) s.vertices[i].parents.push_back(s.vertices[i - 1].id);
  }
  EXPECT_EQ(s.max_depth(), kLength - 1);
  // Walked from the root end first, every later vertex finds its parent memoised.
  DepthWalk walk(s);
  EXPECT_EQ(walk.depth_of(s.vertices[10]), 10u);
  EXPECT_EQ(walk.depth_of(s.vertices[kLength - 1]), kLength - 1);
}

TEST(Session, ConstructorsAndSetters) {
  const auto before = core::types::current_timestamp_nanos();
  Session s("sess");
  EXPECT_EQ(s.id, "sess");
  EXPECT_GE(s.started_at.nanos, before);
  EXPECT_FALSE(s.ended_at);
  EXPECT_EQ(s.outcome, SessionOutcome::InProgress);
  EXPECT_EQ(s.compression_hint, CompressionHint::Auto);
  EXPECT_EQ(s.compute_units, 0.0);

  SessionVertex v = SessionVertex("v", "sha256:abc", "text/plain", core::agents::Did("did:key:a"))
                        .with_parent("p")
                        .with_parent("q")
                        .with_activity_type(core::activities::ActivityType::Kind::Review);
  EXPECT_EQ(v.data_hash.str(), "sha256:abc");
  EXPECT_EQ(v.parents, (Ids{"p", "q"}));
  EXPECT_EQ(v.activity_type, core::activities::ActivityType::Kind::Review);
  EXPECT_GE(v.timestamp.nanos, before);
  EXPECT_EQ(SessionVertex("w", "h", "m", core::agents::Did("d")).activity_type,
            core::activities::ActivityType::Kind::Creation);
  s.add_vertex(std::move(v));
  s.finalize(SessionOutcome::Committed);
  EXPECT_EQ(s.outcome, SessionOutcome::Committed);
  ASSERT_TRUE(s.ended_at);
  EXPECT_GE(s.ended_at->nanos, s.started_at.nanos);
  EXPECT_EQ(s.vertices.size(), 1u);
}

TEST(Session, DebugText) {
  Session s = make_session({{"a", {"p"}}});
  s.ended_at = core::types::Timestamp(5);
  s.compute_units = 2;
  s.vertices[0].metadata["k"] = 1;
  std::ostringstream os;
  os << s;
  EXPECT_EQ(os.str(),
            "Session { id: \"s1\", vertices: [SessionVertex { id: \"a\", data_hash: ContentHash(\"sha256:a\"), "
            "mime_type: \"text/plain\", size: 10, parents: [\"p\"], timestamp: 0, agent: Did(\"did:key:alice\"), "
            "activity_type: Creation, committed: true, metadata: {\"k\": 1} }], started_at: 1000, ended_at: "
            "Some(5), outcome: Committed, compression_hint: Auto, compute_units: 2.0, metadata: {} }");
}

}  // namespace
}  // namespace corvane::compression

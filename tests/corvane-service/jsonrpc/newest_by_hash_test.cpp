// "braid.get_by_hash" when several braids share one content hash: the one
// generated last is answered, whatever order they were stored in; among equal
// times the one stored first.
#include "engine_fixture.hpp"

namespace corvane::service::http::testing {
namespace {

using NewestByHash = EngineService;

TEST_F(NewestByHash, TheLatestGenerationTimeWins) {
  struct Stored {
    const char* id;
    std::uint64_t time;
  };
  const std::vector<Stored> stored = {
      {"urn:braid:uuid:00000000-0000-4000-8000-000000000001", 200},
      {"urn:braid:uuid:00000000-0000-4000-8000-000000000002", 300},  // newest
      {"urn:braid:uuid:00000000-0000-4000-8000-000000000003", 100},
      {"urn:braid:uuid:00000000-0000-4000-8000-000000000004", 300},  // as new, stored later
  };
  for (const auto& s : stored) {
    auto braid = make_braid({.hash = "sha256:shared", .id = s.id});
    braid.generated_at_time = core::types::Timestamp(s.time);
    put(braid);
  }
  // Another hash does not count.
  auto other = make_braid({.hash = "sha256:other", .id = "urn:braid:uuid:00000000-0000-4000-8000-000000000009"});
  other.generated_at_time = core::types::Timestamp(999);
  put(other);

  auto answer = result("braid.get_by_hash", R"({"hash":"sha256:shared"})");
  EXPECT_EQ(answer["@id"], stored[1].id) << answer.dump();
  EXPECT_EQ(answer["data_hash"], "sha256:shared");
  EXPECT_EQ(result("braid.get_by_hash", R"(["sha256:other"])")["@id"], other.id.str());

  auto none = error("braid.get_by_hash", R"({"hash":"sha256:nothing"})");
  EXPECT_EQ(none["code"], -32004);
  EXPECT_EQ(none["message"], "No braid with hash: sha256:nothing");
  EXPECT_FALSE(none.contains("data"));
}

}  // namespace
}  // namespace corvane::service::http::testing

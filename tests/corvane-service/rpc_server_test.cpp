/*
 * Runs typed RPC requests against a service over an in-memory store and checks the answers, the
 * errors and what the store holds afterwards. A request goes through serve_sync to the server,
 * which works on a thread pool, and the answer is read by its variant number with get. Most tests
 * use a fixture with a fresh store, pool and server, and put braids straight into the store before
 * asking for them. The last tests leave the server aside and check how failures are shaped and how
 * the bounded pool limits parallel work.
 */
#include "corvane-service/rpc/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

#include <boost/asio/thread_pool.hpp>

#include "braid_fixture.hpp"
#include "corvane-core/encoding/api.hpp"
#include "corvane-service/rpc/bounded_pool.hpp"
#include "rpc_harness.hpp"

namespace corvane::service::rpc {
namespace {

namespace asio = boost::asio;
using core::types::BraidId;
using core::types::ContentHash;
using service::testing::memory_state;
using service::testing::run_sync;
using store::testing::make_braid;

// pool_ is declared first because serve_ is built with its executor, and members are destroyed in
// reverse order, so the pool outlives the server that posts work to it. Moving pool_ below serve_
// would break both.
class RpcServerTest : public ::testing::Test {
 protected:
  RpcServerTest() : state_(memory_state()), serve_(CorvaneServer::from_app_state(state_, pool_.get_executor())) {}

  // Blocks until the answer is there, so the requests of a test run strictly one after another.
  CorvaneRpcResponse call(CorvaneRpcRequest r) {
    return service::testing::serve_sync(serve_, std::move(r));
  }
  // Writes to the store directly, past the RPC. A failed assertion here only leaves this helper;
  // the test goes on, with the failure recorded.
  void put(const core::braid::Braid& b) { ASSERT_TRUE(run_sync(state_.store->put(b, core::memory::unlimited()))); }

  asio::thread_pool pool_{2};
  app::AppState state_;
  ServeCorvaneRpc serve_;
};

// The author and the source named here are claims the service is expected to ignore. The hash is
// taken from the content, so the same content gives the same braid id and different contents do
// not collide. The size stays 3 whatever the content, which fits the three-letter texts the tests
// pass.
CreateBraidRequest create_request(std::string_view content) {
  CreateBraidRequest r;
  r.data_hash = core::hash::sha256(content);
  r.mime_type = "text/plain";
  r.size = 3;
  r.attributed_to = core::agents::Did("did:key:someone-else");
  r.derived_from = {core::entities::EntityReference::by_hash("sha256:00")};
  return r;
}

// A peer's claims of authorship and derivation are not recorded: the braid
// is the service's own, like every braid of the factory.
TEST_F(RpcServerTest, CreateBraidTakesContentAndMetadataOnly) {
  CreateBraidRequest r = create_request("abc");
  core::types::BraidMetadata meta;
  meta.title = core::types::SharedText("t");
  r.metadata = meta;
  auto created = call(CorvaneRpcRequest{request::CreateBraid{r}}).get<0>();
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->was_attributed_to, core::agents::Did("did:ambrel:test"));
  EXPECT_TRUE(created->was_derived_from.empty());
  EXPECT_FALSE(created->was_generated_by);
  EXPECT_EQ(created->metadata.title, core::types::SharedText("t"));
  EXPECT_EQ(created->id.str(), "urn:braid:" + r.data_hash.str());

  // The id is built from the content hash, so repeating the request meets the stored braid. The
  // store's refusal comes back as a store error inside variant 0, not as a failed call.
  auto again = call(CorvaneRpcRequest{request::CreateBraid{r}}).get<0>();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), RpcError::store("Braid already exists: urn:braid:" + r.data_hash.str()));
}

// The library's constructor takes the parts as given: the backend is
// "unknown", the concurrency limit comes from the environment, and the
// store handed in is the one used.
TEST_F(RpcServerTest, TheLibraryConstructorTakesItsPartsAndReadsTheLimit) {
  // Makes an environment that knows one variable, or none for "unset". The value is captured by
  // copy because the lookup outlives this call.
  auto lookup = [](std::string value) {
    return core::identity::EnvLookup([value](std::string_view name) -> std::optional<std::string> {
      if (name != "RPC_MAX_CONCURRENT_REQUESTS" || value == "unset") return std::nullopt;
      return value;
    });
  };
  factory::AttributionConfig halved;
  halved.decay_factor = 0.25;
  auto calculator = std::make_shared<const factory::AttributionCalculator>(halved);
  // A leading plus is accepted. A negative number or a word is treated like a missing variable and
  // gives the default of 10, without an error.
  const std::pair<const char*, std::size_t> limits[] = {{"+3", 3}, {"42", 42}, {"unset", 10}, {"-1", 10}, {"x", 10}};
  for (const auto& [value, expected] : limits) {
    auto server = CorvaneServer::create(state_.store, state_.factory, state_.query_engine, state_.compression_engine,
                                        calculator, pool_.get_executor(), lookup(value));
    EXPECT_EQ(server.max_concurrent(), expected) << value;
    EXPECT_EQ(server.backend_name(), "unknown");
    EXPECT_FALSE(server.gate_enforced());
  }
  ServeCorvaneRpc made(CorvaneServer::create(state_.store, state_.factory, state_.query_engine,
                                             state_.compression_engine, calculator, pool_.get_executor(), lookup("4")));
  auto created = service::testing::serve_sync(made, CorvaneRpcRequest{request::CreateBraid{create_request("lib")}})
                     .get<0>();
  ASSERT_TRUE(created) << created.error();
  // The braid went to the store it was given.
  EXPECT_TRUE(*call(CorvaneRpcRequest{request::GetBraid{created->id}}).get<1>());
  auto status = run_sync(made.server().status());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->store_backend, "unknown");
  EXPECT_EQ(status->braid_count, 1u);
}

TEST_F(RpcServerTest, ReadsAndDeletePassTheStoreFlag) {
  const auto b = make_braid("x");
  put(b);
  auto got = call(CorvaneRpcRequest{request::GetBraid{b.id}}).get<1>();
  // Two layers are checked: the outcome, which fails on an error, and the optional inside it,
  // which is empty when nothing is stored. An unknown id is therefore a success with an empty
  // optional, as the next request shows.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(store::testing::text_of(**got), store::testing::text_of(b));
  EXPECT_FALSE(*call(CorvaneRpcRequest{request::GetBraid{BraidId(std::string("urn:braid:none"))}}).get<1>());
  EXPECT_TRUE(*call(CorvaneRpcRequest{request::GetBraidByHash{b.data_hash}}).get<2>());
  EXPECT_FALSE(*call(CorvaneRpcRequest{request::GetBraidByHash{ContentHash("sha256:none")}}).get<2>());

  store::QueryFilter page;
  // A limit of 0 means no braids, not an unlimited page, while total_count still counts the
  // matches beyond the page.
  page.limit = 0;
  auto q = call(CorvaneRpcRequest{request::QueryBraids{page, store::QueryOrder::NewestFirst}}).get<3>();
  ASSERT_TRUE(q);
  EXPECT_TRUE(q->braids.empty());
  EXPECT_EQ(q->total_count, 1u);

  EXPECT_EQ(call(CorvaneRpcRequest{request::BraidsByAgent{b.was_attributed_to}}).get<10>()->size(), 1u);
  EXPECT_TRUE(call(CorvaneRpcRequest{request::BraidsByAgent{core::agents::Did("did:key:nobody")}}).get<10>()->empty());

  EXPECT_TRUE(*call(CorvaneRpcRequest{request::DeleteBraid{b.id}}).get<4>());
  // Deleting what is not stored answers the store's false, not true.
  EXPECT_FALSE(*call(CorvaneRpcRequest{request::DeleteBraid{b.id}}).get<4>());
  EXPECT_FALSE(*call(CorvaneRpcRequest{request::GetBraid{b.id}}).get<1>());
}

// An empty member list is refused before anything is written, so the count stays 0. Members are
// not looked up, though: a meta-braid over an id that was never stored is accepted and becomes the
// one braid in the store.
TEST_F(RpcServerTest, MetaBraidNeedsMembers) {
  auto empty = call(CorvaneRpcRequest{request::CreateMetaBraid{{}, core::braid::SummaryType::Custom{"c"}}}).get<12>();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), RpcError::invalid_input("meta-braid needs at least one member"));
  EXPECT_EQ(*run_sync(state_.store->count({})), 0u);

  auto meta = call(CorvaneRpcRequest{
                       request::CreateMetaBraid{{BraidId(std::string("urn:braid:never-stored"))},
                                                core::braid::SummaryType::Custom{"c"}}})
                  .get<12>();
  ASSERT_TRUE(meta) << meta.error();
  EXPECT_EQ(*run_sync(state_.store->count({})), 1u);
}

TEST_F(RpcServerTest, AnchorAndVerify) {
  auto b = make_braid("anchor-me");
  put(b);
  auto prepared = call(CorvaneRpcRequest{request::AnchorBraid{b.id, "tholk-1"}}).get<13>();
  ASSERT_TRUE(prepared) << prepared.error();
  const auto& doc = prepared->value;
  // The document's braid_id holds the content hash, not the braid's own id.
  EXPECT_EQ(doc["braid_id"], b.data_hash.str());
  EXPECT_EQ(doc["anchored"], false);
  EXPECT_EQ(doc["status"], "prepared");
  EXPECT_EQ(doc["tholk_id"], "tholk-1");
  // Base64 turns 32 bytes into 44 characters with padding, so the length shows that the whole hash
  // was re-encoded from its 64 hex digits.
  EXPECT_EQ(doc["content_hash"].get<std::string>().size(), 44u);

  auto missing = call(CorvaneRpcRequest{request::AnchorBraid{BraidId(std::string("urn:braid:x")), "t"}}).get<13>();
  EXPECT_EQ(missing.error(), RpcError::not_found("Braid not found: urn:braid:x"));

  auto short_hash = make_braid("short");
  // 62 hex digits make 31 bytes, one too few for sha256. The braid also gets its own id, so that
  // the request finds this one and fails on the hash, not on a missing braid.
  short_hash.data_hash = ContentHash("sha256:" + std::string(62, 'a'));
  short_hash.id = BraidId(std::string("urn:braid:short"));
  put(short_hash);
  EXPECT_EQ(call(CorvaneRpcRequest{request::AnchorBraid{short_hash.id, "t"}}).get<13>().error(),
            RpcError::invalid_input("Content hash must be sha256 (32 bytes)"));

  // This braid was prepared for anchoring above and still reads as unanchored, so preparing does
  // not count as anchoring.
  auto unsigned_doc = call(CorvaneRpcRequest{request::VerifyAnchor{b.id}}).get<14>();
  ASSERT_TRUE(unsigned_doc);
  EXPECT_EQ(unsigned_doc->value["verification_status"], "unanchored");
  EXPECT_FALSE(unsigned_doc->value.contains("witness"));

  auto signed_braid = make_braid("signed");
  // A signature witness with evidence on the stored braid is enough for the answer to say
  // anchored, without an anchor request before it.
  signed_braid.witness.kind = "signature";
  signed_braid.witness.evidence = "ev";
  put(signed_braid);
  auto signed_doc = call(CorvaneRpcRequest{request::VerifyAnchor{signed_braid.id}}).get<14>();
  ASSERT_TRUE(signed_doc);
  EXPECT_EQ(signed_doc->value["anchored"], true);
  EXPECT_EQ(signed_doc->value["verification_status"], "signed");
  EXPECT_EQ(signed_doc->value["witness"]["evidence"], "ev");
}

TEST_F(RpcServerTest, HealthAndStatus) {
  put(make_braid("h"));
  auto health = call(CorvaneRpcRequest{request::HealthCheck{}}).get<17>();
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, "UP");
  EXPECT_EQ(health->braid_count, 1u);
  EXPECT_EQ(health->version, "0.7.61");
  EXPECT_TRUE(call(CorvaneRpcRequest{request::HealthLiveness{}}).get<18>());
  EXPECT_TRUE(call(CorvaneRpcRequest{request::HealthReadiness{}}).get<19>());
  auto status = call(CorvaneRpcRequest{request::Status{}}).get<20>();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->running);
  // Uptime is in whole seconds, so this holds as long as the test gets here within a second of the
  // server's start.
  EXPECT_EQ(status->uptime_secs, 0u);
  EXPECT_EQ(status->store_backend, "memory");
}

TEST_F(RpcServerTest, AttributionOperations) {
  const auto b = make_braid("attributed", 5);
  put(b);
  auto rewards = call(CorvaneRpcRequest{request::CalculateRewards{b.data_hash, 10.0}}).get<7>();
  ASSERT_TRUE(rewards) << rewards.error();
  ASSERT_EQ(rewards->size(), 1u);
  // The braid has a single contributor, who gets the whole share of 1.0 and so the whole reward of
  // 10.
  EXPECT_EQ((*rewards)[0].agent, b.was_attributed_to);
  EXPECT_EQ((*rewards)[0].share, 1.0);
  EXPECT_EQ((*rewards)[0].reward, 10.0);

  const ContentHash unknown("sha256:unknown");
  EXPECT_EQ(call(CorvaneRpcRequest{request::CalculateRewards{unknown, 1.0}}).get<7>().error(),
            RpcError::not_found("Braid not found: sha256:unknown"));
  EXPECT_EQ(call(CorvaneRpcRequest{request::TopContributors{unknown, 3}}).get<8>().error(),
            RpcError::not_found("Braid not found: sha256:unknown"));
  // A limit of 0 on a known braid is a success with an empty list, unlike the unknown braid above.
  // A limit larger than the number of contributors, 9 here, just returns those there are.
  EXPECT_TRUE(call(CorvaneRpcRequest{request::TopContributors{b.data_hash, 0}}).get<8>()->empty());
  auto top = call(CorvaneRpcRequest{request::TopContributors{b.data_hash, 9}}).get<8>();
  ASSERT_EQ(top->size(), 1u);
  EXPECT_EQ((*top)[0].reward, 0.0);

  auto chain = call(CorvaneRpcRequest{request::AttributionChain{b.data_hash, factory::AttributionConfig{}}}).get<6>();
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->contributors.size(), 1u);

  // Shares are summed from negative zero; nothing found keeps its sign.
  auto none = call(CorvaneRpcRequest{request::AgentContributions{core::agents::Did("did:key:nobody"), std::nullopt}})
                  .get<9>();
  ASSERT_TRUE(none);
  EXPECT_EQ(none->braid_count, 0u);
  // Negative zero compares equal to zero, so only signbit can tell the two apart. The sign matters
  // because it is part of the bytes an answer is written as.
  EXPECT_TRUE(std::signbit(none->total_share));
  // A range from 5 to 5 still finds the braid, so both ends are included. The reversed range
  // further down, from 6 to 4, matches nothing and is no error.
  auto mine = call(CorvaneRpcRequest{request::AgentContributions{b.was_attributed_to, TimeRange{5, 5}}}).get<9>();
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->braid_count, 1u);
  EXPECT_EQ(mine->total_share, 1.0);
  EXPECT_EQ(mine->braid_ids, std::vector<std::string>{b.id.str()});
  auto outside = call(CorvaneRpcRequest{request::AgentContributions{b.was_attributed_to, TimeRange{6, 4}}}).get<9>();
  EXPECT_EQ(outside->braid_count, 0u);
}

// A concurrency limit of 0 would never start a computation; it runs as 1.
TEST(RpcServerLimits, ZeroConcurrencyStillCompletes) {
  asio::thread_pool pool(2);
  auto state = memory_state({{"RPC_MAX_CONCURRENT_REQUESTS", "0"}});
  // The state keeps the 0 as configured; it is raised to 1 only where the work is run. Each of the
  // three braids has a share of 1.0, so the sum of 3.0 shows that none was skipped.
  ASSERT_EQ(state.rpc_max_concurrent, 0u);
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(run_sync(state.store->put(make_braid("z" + std::to_string(i)), core::memory::unlimited())));
  const ServeCorvaneRpc serve(CorvaneServer::from_app_state(state, pool.get_executor()));
  auto r = service::testing::serve_sync(
                serve, CorvaneRpcRequest{request::AgentContributions{core::agents::Did("did:key:alice"), std::nullopt}})
               .get<9>();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->braid_count, 3u);
  EXPECT_EQ(r->total_share, 3.0);
}

TEST_F(RpcServerTest, ProvenanceAndExports) {
  const auto b = make_braid("walked");
  put(b);
  // With depth 0 the walk stops at the starting braid, which is still listed.
  auto graph = call(CorvaneRpcRequest{request::ProvenanceGraph{core::entities::EntityReference::by_hash(b.data_hash), 0, false}})
                   .get<5>();
  ASSERT_TRUE(graph) << graph.error();
  EXPECT_EQ(graph->entities.size(), 1u);
  EXPECT_TRUE(graph->activities.empty());

  EXPECT_EQ(call(CorvaneRpcRequest{request::ExportProvo{ContentHash("sha256:gone")}}).get<15>().error(),
            RpcError::not_found("Braid not found: sha256:gone"));
  auto doc = call(CorvaneRpcRequest{request::ExportProvo{b.data_hash}}).get<15>();
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_TRUE(doc->value.contains("@context"));
  EXPECT_EQ(doc->value["@graph"].size(), 1u);
  // An unknown start gives an empty graph here, while ExportProvo answers not found for the same
  // hash.
  auto empty = call(CorvaneRpcRequest{request::ExportGraphProvo{core::entities::EntityReference::by_hash("sha256:gone"), 3}})
                   .get<16>();
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->value["@graph"].empty());
}

// An answer too large for a frame becomes the variant's internal error.
TEST(RpcResponse, FailureKeepsTheVariant) {
  // Goes through the 21 response variants, so a failure can be built for whichever variant was
  // asked for. A client reads an answer by its variant, and a failure under another index would
  // not match its request.
  for (std::size_t i = 0; i < 21; ++i) {
    const auto r = CorvaneRpcResponse::failure(i, RpcError::internal("x"));
    EXPECT_EQ(r.index(), i);
  }
  // Variant 18 is a bare boolean with no place for an error, so its failure is false and the
  // message is lost.
  EXPECT_FALSE(CorvaneRpcResponse::failure(18, RpcError::internal("x")).get<18>());
}

TEST(BoundedPool, RunsAtMostTheLimitAndZeroRunsAsOne) {
  asio::thread_pool pool(4);
  for (std::size_t limit : {0u, 1u, 3u}) {
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    auto values = run_sync(run_bounded_on_pool(pool.get_executor(), 20, limit, [&](std::size_t i) {
      const int now = ++running;
      int seen = most.load();
      // Raises the recorded maximum to now. When the exchange fails, seen is reloaded with the
      // current maximum, so the loop ends once another thread has stored a value at least as
      // large.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      // Gives other jobs a chance to overlap with this one, so that a broken limit would show up
      // in the maximum.
      std::this_thread::yield();
      // The count goes down before the throw; otherwise the failing job would look as if it were
      // running for the rest of the round.
      --running;
      if (i == 5) throw std::runtime_error("lost");
      return 1.0;
    }));
    ASSERT_EQ(values.size(), 20u);
    double sum = 0;
    for (double v : values) sum += v;
    EXPECT_EQ(sum, 19.0);  // the computation that failed counts 0
    EXPECT_LE(most.load(), static_cast<int>(std::max<std::size_t>(limit, 1))) << limit;
  }
  // With no jobs there is none to signal the end, so the call must finish by itself, and a limit
  // of 0 must not make it wait.
  EXPECT_TRUE(run_sync(run_bounded_on_pool(pool.get_executor(), 0, 0, [](std::size_t) { return 1.0; })).empty());
}

}  // namespace
}  // namespace corvane::service::rpc

/*
 * Checks the health routes over real HTTP requests, and the function that picks the status word by
 * direct calls. Most tests build a service state behind a loopback server, send GET requests
 * through a client and compare the status code and body. Two inputs are varied: whether the store
 * can count its braids, and what the peers named by environment variables answer. The store
 * decides between 200 and 503, while the peers change only the word and the details inside a 200
 * answer.
 */
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane-service/http/health_routes.hpp"
#include "loopback_peer.hpp"
#include "state_over.hpp"

namespace corvane::service::http::testing {
namespace {

using Mode = LoopbackPeer::Mode;

TEST(HealthRoutes, AnEmptyMemoryStoreIsHealthyAndReady) {
  ServiceFixture fx;
  Client c = fx.server.client();
  Reply health = c.request("GET", "/health");
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(health.header("content-type"), "application/json");
  // No self-knowledge in this state: no uptime, the store still written.
  EXPECT_EQ(health.body,
            R"({"status":"healthy","version":"0.7.61","service":"corvane",)"
            R"("store":{"available":true,"braid_count":0,"backend":"memory"}})");
  for (const char* path : {"/live", "/ready"}) {
    Reply r = c.request("GET", path);
    EXPECT_EQ(r.status, 200u) << path;
    EXPECT_EQ(r.body, "") << path;
  }
}

TEST(HealthRoutes, CountsAndUptimeOfAStateWithSelfKnowledge) {
  SwitchBackend backend;
  app::AppOptions options;
  // Reports every variable as unset, so whatever the state reads through this lookup does not
  // depend on the machine running the test.
  options.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  auto state = app::AppState::with_self_knowledge(backend.backend, core::agents::Did("did:key:svc"),
                                                  core::identity::SelfKnowledge::defaults(), "oskel", options);
  TestServer server(create_router(state, {}));
  Client c = server.client();
  // The braid_count of 1 expected below rests on this create, so the test stops here if it fails.
  ASSERT_TRUE(rpc_call(c, "braid.create", R"({"data_hash":"h1","mime_type":"t","size":1})").contains("result"));
  Reply health = c.request("GET", "/health");
  EXPECT_EQ(health.status, 200u);
  // The pattern must match the whole body, so an extra or reordered member fails. Only the digits
  // of uptime_secs are left open, since they depend on timing.
  EXPECT_TRUE(std::regex_match(
      health.body, std::regex(R"(\{"status":"healthy","version":"0\.7\.61","service":"corvane","uptime_secs":\d+,)"
                              R"("store":\{"available":true,"braid_count":1,"backend":"oskel"\}\})")))
      << health.body;
  // The pool's jobs end before the server's contexts, which they hand their
  // results to, go.
  server.shutdown();
  // Locals are destroyed in reverse order, so server would go before backend. Joining here ends
  // the pool's jobs while server still exists.
  backend.pool.join();
}

// A store that cannot count must not pass for healthy, and must not reveal
// why it failed.
TEST(HealthRoutes, AStoreThatCannotCountAnswers503WithoutABody) {
  SwitchFixture fx;
  fx.backend.store->fail_count = true;
  Client c = fx.server.client();
  for (const char* path : {"/health", "/health/detailed", "/ready"}) {
    Reply r = c.request("GET", path);
    EXPECT_EQ(r.status, 503u) << path;
    EXPECT_EQ(r.body, "") << path;
  }
  // Liveness does not depend on the count: a failing store makes the service unready without
  // making it look dead.
  EXPECT_EQ(c.request("GET", "/live").status, 200u);
}

// Degraded still answers 200. The expected errors hold only while the CAPABILITY variables that
// the next tests set are absent from the process environment.
TEST(HealthRoutes, DetailedWithoutPeerEndpointsIsDegraded) {
  ServiceFixture fx;
  Reply r = fx.server.client().request("GET", "/health/detailed");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body,
            R"({"status":"degraded","version":"0.7.61","service":"corvane",)"
            R"("store":{"available":true,"braid_count":0,"backend":"memory"},"integrations":{)"
            R"("signing":{"connected":false,"error":"security: no endpoint discoverable"},)"
            R"("anchoring":{"connected":false,"error":"provenance: no endpoint discoverable"},)"
            R"("discovery":{"connected":false,"error":"discovery: no endpoint discoverable"},)"
            R"("compute":{"connected":false,"error":"compute: no endpoint discoverable"}}})");
}

// Each peer is reported on its own: one answers, one accepts and never
// answers (the probe gives up after its limit instead of holding the
// request), one answers without a result, one is named by text that is no
// endpoint.
TEST(HealthRoutes, DetailedReportsEachPeer) {
  LoopbackPeer alive(Mode::Alive), silent(Mode::Silent), no_result(Mode::NoResult);
  // The variables are set before the fixture is built and, by reverse destruction, restored only
  // after it is gone.
  ScopedEnv security("CAPABILITY_SECURITY_ENDPOINT", alive.endpoint_json());
  ScopedEnv provenance("CAPABILITY_PROVENANCE_ENDPOINT", silent.endpoint_json());
  ScopedEnv discovery("CAPABILITY_DISCOVERY_ENDPOINT", no_result.endpoint_json());
  ScopedEnv compute("CAPABILITY_COMPUTE_ENDPOINT", "tcp://127.0.0.1:1");
  ServiceFixture fx;
  Reply r = fx.server.client().request("GET", "/health/detailed");
  // The 503 answers of this route have an empty body, which could not be parsed below, so a wrong
  // status ends the test here.
  ASSERT_EQ(r.status, 200u);
  auto body = core::encoding::parse_json(r.body).value();
  EXPECT_EQ(body["status"], "degraded");
  nlohmann::json in = body["integrations"];
  EXPECT_FALSE(in.contains("session_events"));

  EXPECT_EQ(in["signing"]["connected"], true);
  EXPECT_EQ(in["signing"]["address"], "tcp://127.0.0.1:" + std::to_string(alive.port()));
  EXPECT_FALSE(in["signing"].contains("error"));
  // The fraction is absent or has exactly 3, 6 or 9 digits, and the offset is written out:
  // ".120+00:00" passes, ".12+00:00" and a final "Z" do not.
  EXPECT_TRUE(std::regex_match(in["signing"]["last_seen"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
      << in["signing"];

  // Whole objects are compared, so a stray last_seen would fail. The address is still reported
  // because the endpoint was found and only the probe failed.
  EXPECT_EQ(in["anchoring"], nlohmann::json({{"connected", false},
                                             {"address", "tcp://127.0.0.1:" + std::to_string(silent.port())},
                                             {"error", "liveness probe timed out"}}));
  // Answering is not enough to count as connected: the response must carry a result.
  EXPECT_EQ(in["discovery"], nlohmann::json({{"connected", false},
                                             {"address", "tcp://127.0.0.1:" + std::to_string(no_result.port())},
                                             {"error", "no result in liveness response"}}));
  // Unusable text gives the same error as no endpoint at all, and no address.
  EXPECT_EQ(in["compute"],
            nlohmann::json({{"connected", false}, {"error", "compute: no endpoint discoverable"}}));
}

TEST(HealthRoutes, DetailedIsHealthyWhenEveryPeerAnswers) {
  // One peer stands behind all four endpoints, so it has to answer four probes for a single
  // request.
  LoopbackPeer alive(Mode::Alive);
  ScopedEnv a("CAPABILITY_SECURITY_ENDPOINT", alive.endpoint_json());
  ScopedEnv b("CAPABILITY_PROVENANCE_ENDPOINT", alive.endpoint_json());
  ScopedEnv c("CAPABILITY_DISCOVERY_ENDPOINT", alive.endpoint_json());
  ScopedEnv d("CAPABILITY_COMPUTE_ENDPOINT", alive.endpoint_json());
  ServiceFixture fx;
  Reply r = fx.server.client().request("GET", "/health/detailed");
  ASSERT_EQ(r.status, 200u);
  auto body = core::encoding::parse_json(r.body).value();
  EXPECT_EQ(body["status"], "healthy");
  for (const char* member : {"signing", "anchoring", "discovery", "compute"}) {
    EXPECT_EQ(body["integrations"][member]["connected"], true) << member;
    EXPECT_TRUE(body["integrations"][member].contains("last_seen")) << member;
  }
  // "/health" never probes peers.
  EXPECT_FALSE(core::encoding::parse_json(fx.server.client().request("GET", "/health").body)->contains("integrations"));
}

TEST(HealthRoutes, StatusWordFromStoreAndPeers) {
  AmbrelStatus down;
  down.error = "x";
  AmbrelStatus quiet;  // not connected, no reason given
  IntegrationStatus some;
  some.compute = down;
  IntegrationStatus fine;
  fine.signing = quiet;
  EXPECT_EQ(determine_status(false, std::nullopt), "unhealthy");
  // A failed store outranks the peers, whatever they report.
  EXPECT_EQ(determine_status(false, fine), "unhealthy");
  EXPECT_EQ(determine_status(true, std::nullopt), "healthy");
  EXPECT_EQ(determine_status(true, IntegrationStatus{}), "healthy");
  // A peer that is merely not connected does not degrade the service; it takes an error, as in the
  // next case, where one such peer is enough.
  EXPECT_EQ(determine_status(true, fine), "healthy");
  EXPECT_EQ(determine_status(true, some), "degraded");
}

}  // namespace
}  // namespace corvane::service::http::testing

// The methods through which callers learn the service's health, identity,
// state and gate, over a real socket.
#include <regex>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "../http/loopback_peer.hpp"
#include "corvane-service/listener/tcp_jsonrpc_listener.hpp"
#include "../http/state_over.hpp"

namespace corvane::service::http::testing {
namespace {

using gate::EnforcementMode;
using Mode = LoopbackPeer::Mode;
using nlohmann::json;

// The gate is enforced and no call here sends a token, so the test fails if these methods ever
// start to need one.
TEST(HealthMethods, CheckLivenessAndReadinessOfAWorkingStore) {
  ServiceFixture fx(EnforcementMode::Enforced);  // public: no token needed
  Client c = fx.server.client();
  // The whole object is compared, so an extra member, another version or an uptime other than 0
  // fails the test.
  const json health = {{"ambrel", "corvane"}, {"braid_count", 0}, {"status", "healthy"},
                       {"store_status", "ok"}, {"uptime_secs", 0},  {"version", "0.7.61"}};
  // One handler has to answer to its full name, to the alias "health" and to a name in mixed case.
  // With four params texts that makes twelve calls, and params of the wrong shape or with unknown
  // members must not change the answer.
  for (const char* name : {"health.check", "health", "HEALTH.Check"}) {
    for (const char* params : {"null", "[1,2]", R"("x")", R"({"unknown":1})"}) {
      EXPECT_EQ(rpc_call(c, name, params)["result"], health) << name << " " << params;
    }
  }
  EXPECT_EQ(rpc_call(c, "health.liveness", "7")["result"], json({{"alive", true}}));
  EXPECT_EQ(rpc_call(c, "health.readiness", "{}")["result"], json({{"ready", true}}));
}

// Counting is the one store operation made to fail here. It separates the three methods: the check
// reports an error, readiness turns it into an answer, and liveness does not depend on it.
TEST(HealthMethods, AStoreThatCannotCount) {
  SwitchFixture fx;
  fx.backend.store->fail_count = true;
  Client c = fx.server.client();
  // The failure text appears twice, as the message and again as source_detail under data.
  EXPECT_EQ(rpc_call(c, "health.check", "{}")["error"],
            json({{"code", -32603},
                  {"message", "Internal error: count failed"},
                  {"data", {{"source_detail", "Internal error: count failed"}}}}));
  // A caller polling readiness gets a normal result with false, not a JSON-RPC error.
  EXPECT_EQ(rpc_call(c, "health.readiness", "{}")["result"], json({{"ready", false}}));
  EXPECT_EQ(rpc_call(c, "health.liveness", "{}")["result"], json({{"alive", true}}));
}

// No token is sent in either pass, so the enforced one also shows that these three methods stay
// open.
TEST(IdentityAndLifecycle, AnswersOfBothGateModes) {
  for (auto mode : {EnforcementMode::Permissive, EnforcementMode::Enforced}) {
    const std::string word = mode == EnforcementMode::Enforced ? "enforced" : "permissive";
    ServiceFixture fx(mode);
    Client c = fx.server.client();
    EXPECT_EQ(rpc_call(c, "identity.get", "null")["result"],
              json({{"ambrel", "corvane"}, {"domain", "attribution"}, {"version", "0.7.61"}}));
    EXPECT_EQ(rpc_call(c, "auth.mode", "{}")["result"], json({{"mode", word}}));
    // Both counts are pinned at 40 and have to be updated here when they change. No started_at is
    // expected, unlike in the next test, which sets a start time.
    EXPECT_EQ(rpc_call(c, "lifecycle.status", "{}")["result"],
              json({{"ambrel", "corvane"},
                    {"capabilities_count", 40},
                    {"gate_mode", word},
                    {"method_count", 40},
                    {"status", "running"},
                    {"store_backend", "memory"},
                    {"uptime_secs", 0},
                    {"version", "0.7.61"}}));
  }
}

TEST(IdentityAndLifecycle, StartTimeAndNameFromSelfKnowledge) {
  // Declared before the state and the server, so it is destroyed after them.
  SwitchBackend backend;
  app::AppOptions options;
  // Answers that no variable is set, whatever name is asked for, so the machine's own environment
  // cannot reach the state through this option.
  options.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  auto self = core::identity::SelfKnowledge::defaults();
  self.name = "other";
  // 1700000000 seconds after the epoch is 2023-11-14 22:13:20 UTC. The remaining 123 ms must
  // survive as ".123" in the text checked below.
  self.started_at = core::identity::SelfKnowledge::Clock::time_point(std::chrono::milliseconds(1700000000123));
  // "oskel" is just a label handed in with the state, and it comes back below as store_backend.
  auto state = app::AppState::with_self_knowledge(backend.backend, core::agents::Did("did:key:svc"), self, "oskel",
                                                  options);
  TestServer server(create_router(state, {}));
  Client c = server.client();
  auto status = rpc_call(c, "lifecycle.status", "{}")["result"];
  EXPECT_EQ(status["ambrel"], "other");
  EXPECT_EQ(status["started_at"], "2023-11-14T22:13:20.123+00:00");
  EXPECT_EQ(status["store_backend"], "oskel");
  // The uptime grows with the real clock, so it has no exact value to compare with.
  EXPECT_GT(status["uptime_secs"].get<std::uint64_t>(), 0u);
  // The name set above shows in the lifecycle and health answers, while identity.get keeps the
  // fixed one.
  EXPECT_EQ(rpc_call(c, "identity.get", "{}")["result"]["ambrel"], "corvane");
  EXPECT_EQ(rpc_call(c, "health.check", "{}")["result"]["ambrel"], "other");
  // The pool's jobs end before the server's contexts, which they hand their
  // results to, go.
  server.shutdown();
  backend.pool.join();
}

// Whether a token counts is the gate's judgement; the answers never carry
// the token, its hash or its DID.
TEST(AuthMethods, CheckAndPeerInfo) {
  // The expected authenticated value is the same in both modes: a permissive gate still tells a
  // wrong token from a right one.
  for (auto mode : {EnforcementMode::Permissive, EnforcementMode::Enforced}) {
    ServiceFixture fx(mode);
    Client c = fx.server.client();
    const std::string word = mode == EnforcementMode::Enforced ? "enforced" : "permissive";
    // A token counts only as a string under _bearer_token in an object. The positional form and
    // the number 5 are not errors, they just leave the caller unauthenticated.
    const struct {
      std::string params;
      bool authenticated;
    } cases[] = {
        {"null", false},
        {R"(["alice-token"])", false},
        {R"({"_bearer_token":5})", false},
        {R"({"_bearer_token":"wrong"})", false},
        {R"({"_bearer_token":"alice-token"})", true},
        {R"({"_bearer_token":"plain-token","_caller_did":"did:key:alice"})", true},
    };
    for (const auto& k : cases) {
      auto check = rpc_call(c, "auth.check", k.params);
      // Even an accepted token leaves verified false and subject, scope and expires_in null.
      EXPECT_EQ(check["result"], json({{"authenticated", k.authenticated},
                                       {"enforcement", word},
                                       {"expires_in", nullptr},
                                       {"scope", nullptr},
                                       {"subject", nullptr},
                                       {"verified", false}}))
          << k.params;
      auto info = rpc_call(c, "auth.peer_info", k.params);
      EXPECT_EQ(info["result"], json({{"authenticated", k.authenticated}, {"origin", "Loopback"}, {"peer", nullptr}}))
          << k.params;
      // "token" is part of both accepted tokens and of the parameter's name, so this one search
      // covers them all.
      for (const auto& answer : {check.dump(), info.dump()}) {
        EXPECT_EQ(answer.find("token"), std::string::npos) << answer;
        EXPECT_EQ(answer.find("did:key"), std::string::npos) << answer;
      }
    }
  }
}

// The origin is the one the transport's socket saw, never assumed.
TEST(AuthMethods, PeerInfoReportsTheOriginOfTheConnection) {
  // No socket is opened here: the origin is passed straight to the function that answers a line,
  // which lets one test cover all three values.
  app::AppState state = make_state(EnforcementMode::Permissive);
  for (auto [origin, name] : {std::pair{gate::ConnectionOrigin::Remote, "Remote"},
                              std::pair{gate::ConnectionOrigin::Unix, "Unix"},
                              std::pair{gate::ConnectionOrigin::Loopback, "Loopback"}}) {
    // Each origin gets a fresh context, because one whose run() has finished stays stopped until
    // it is restarted.
    boost::asio::io_context io;
    auto answer = boost::asio::co_spawn(
        io, listener::answer_line(state, R"({"jsonrpc":"2.0","method":"auth.peer_info","id":1})", origin),
        boost::asio::use_future);
    // Runs the coroutine to its end on this thread, so the get() below does not wait. It would
    // rethrow an exception from the coroutine.
    io.run();
    auto line = answer.get();
    ASSERT_TRUE(line);
    EXPECT_EQ(core::encoding::parse_json(*line).value()["result"]["origin"], name) << *line;
  }
}

// With no peer configured the graph is still answered as a result. Attribution is "ok" because it
// stands for this service's own store, and halden does not list it at all.
TEST(CompositionMethods, WithoutEndpointsEveryPeerIsUnavailable) {
  ServiceFixture fx;
  Client c = fx.server.client();
  EXPECT_EQ(rpc_call(c, "composition.quorin_health", "{}")["result"],
            json({{"deploy_graph", "quorin"},
                  {"healthy", false},
                  {"subsystems",
                   {{"attribution", "ok"},
                    {"compute", "unavailable"},
                    {"discovery", "unavailable"},
                    {"ledger", "unavailable"},
                    {"provenance", "unavailable"},
                    {"security", "unavailable"},
                    {"storage", "unavailable"}}}}));
  EXPECT_EQ(rpc_call(c, "composition.halden_health", "[]")["result"],
            json({{"deploy_graph", "halden"},
                  {"healthy", false},
                  {"subsystems", {{"discovery", "unavailable"}, {"security", "unavailable"}}}}));
}

TEST(CompositionMethods, PeersThatAnswerFailOrStaySilent) {
  // The peers are declared before the fixture and so outlive it.
  LoopbackPeer alive(Mode::Alive), silent(Mode::Silent), no_result(Mode::NoResult);
  ScopedEnv security("CAPABILITY_SECURITY_ENDPOINT", alive.endpoint_json());
  ScopedEnv discovery("CAPABILITY_DISCOVERY_ENDPOINT", alive.endpoint_json());
  ScopedEnv compute("CAPABILITY_COMPUTE_ENDPOINT", silent.endpoint_json());
  ScopedEnv storage("CAPABILITY_STORAGE_ENDPOINT", no_result.endpoint_json());
  ServiceFixture fx;
  Client c = fx.server.client();
  // Compute and storage are in trouble here too, but halden does not list them, so it stays
  // healthy.
  EXPECT_EQ(rpc_call(c, "composition.halden_health", "{}")["result"],
            json({{"deploy_graph", "halden"}, {"healthy", true}, {"subsystems", {{"discovery", "ok"}, {"security", "ok"}}}}));
  // "degraded" means an endpoint is configured but gave no usable answer, while "unavailable"
  // above is the case without an endpoint.
  EXPECT_EQ(rpc_call(c, "composition.vardon_health", "{}")["result"]["subsystems"]["compute"], "degraded");
  auto wexel = rpc_call(c, "composition.wexel_health", "{}")["result"];
  EXPECT_EQ(wexel["subsystems"]["storage"], "degraded");
  EXPECT_EQ(wexel["healthy"], false);
  EXPECT_EQ(wexel["deploy_graph"], "wexel");
}

// A failed count becomes a "degraded" entry in the result, where health.check answers the same
// failure with an error.
TEST(CompositionMethods, TheStoreCountsAsAttribution) {
  SwitchFixture fx;
  fx.backend.store->fail_count = true;
  Client c = fx.server.client();
  EXPECT_EQ(rpc_call(c, "composition.quorin_health", "{}")["result"]["subsystems"]["attribution"], "degraded");
}

// Unlike the health methods, these need a token under an enforced gate: without one the code is
// -32001, with one the usual result comes back.
TEST(CompositionMethods, ProtectedWhenTheGateIsEnforced) {
  ServiceFixture fx(EnforcementMode::Enforced);
  Client c = fx.server.client();
  EXPECT_EQ(rpc_call(c, "composition.halden_health", "{}")["error"]["code"], -32001);
  EXPECT_EQ(rpc_call(c, "composition.halden_health", R"({"_bearer_token":"plain-token"})")["result"]["deploy_graph"],
            "halden");
}

}  // namespace
}  // namespace corvane::service::http::testing

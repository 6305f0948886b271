/*
 * Drives the service over loopback connections and checks its HTTP behaviour: routing, CORS,
 * malformed and slow clients, shutdown, memory accounting and the REST braid routes. Most tests
 * talk to a ServiceFixture's server through a Client; those that need special handlers, or none,
 * build a TestServer from their own Router. The shutdown tests first bring a connection into a
 * known state, then call shutdown() and check that the client sees the close. The budget tests
 * share one MemoryBudget with the server, so the test can use it up, give it back and watch it.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "corvane-core/encoding/api.hpp"
#include "../budget_waits.hpp"
#include "../rpc_harness.hpp"
#include "service_fixture.hpp"

namespace corvane::service::http::testing {
namespace {

using gate::EnforcementMode;

nlohmann::json json_of(std::string_view text) { return core::encoding::parse_json(text).value(); }

TEST(Router, ExactSegments404And405) {
  ServiceFixture fx;
  Client c = fx.server.client();
  // A path without a route gives 404 and no allow value. A known path with the wrong method gives
  // 405 and lists the methods it does take, joined by a comma without a space. A trailing slash
  // makes a different path: /api/v1/braids/ is 404 although /api/v1/braids exists.
  const struct {
    std::string_view method;
    std::string_view target;
    unsigned status;
    std::string_view allow;
  } cases[] = {
      {"GET", "/api/v1/jsonrpc", 404, ""},
      {"POST", "/api/v1/health", 404, ""},
      {"GET", "/braids", 404, ""},
      {"GET", "/api/v1/braids/", 404, ""},
      {"GET", "/api/v1/braids//", 404, ""},
      {"GET", "/jsonrpc", 405, "POST"},
      {"PUT", "/api/v1/braids/x", 405, "GET,DELETE"},
      {"PATCH", "/api/v1/braids", 405, "GET,POST"},
      {"DELETE", "/api/v1/braids/hash/x", 405, "GET"},
  };
  for (const auto& k : cases) {
    Reply r = c.request(k.method, k.target);
    EXPECT_EQ(r.status, k.status) << k.method << " " << k.target;
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(r.header("allow"), k.allow) << k.target;
    EXPECT_FALSE(r.has("access-control-allow-origin"));
  }
}

TEST(Router, CorsOnlyForListedOrigins) {
  {
    // Unset: no CORS headers at all, preflight included.
    ServiceFixture fx;
    Client c = fx.server.client();
    Reply r = c.request("OPTIONS", "/api/v1/braids",
                        {}, {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "POST"}});
    // The preflight itself succeeds; it is the absent allow-origin header that makes a browser
    // block the cross-origin call.
    EXPECT_EQ(r.status, 200u);
    EXPECT_TRUE(r.body.empty());
    EXPECT_FALSE(r.has("access-control-allow-origin"));
    r = c.request("GET", "/api/v1/braids", {}, {{"Origin", "http://evil.example"}});
    EXPECT_EQ(r.status, 200u);
    EXPECT_FALSE(r.has("access-control-allow-origin"));
  }
  {
    // The blanks around the entries are deliberate: parse must trim them, or neither origin would
    // match below.
    ServiceFixture fx(EnforcementMode::Permissive, CorsPolicy::parse(" http://ok.example , http://two.example"));
    Client c = fx.server.client();
    // This path has no route, so the 200 shows that a preflight is answered without needing one.
    Reply r = c.request("OPTIONS", "/no/such/path", {}, {{"Origin", "http://ok.example"}});
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("access-control-allow-origin"), "http://ok.example");
    EXPECT_EQ(r.header("access-control-allow-methods"), "*");
    EXPECT_EQ(r.header("access-control-allow-headers"), "*");
    // The answer depends on the request's Origin, so a cache must not reuse it for another origin.
    EXPECT_NE(r.header("vary").find("origin"), std::string::npos);
    r = c.request("GET", "/api/v1/braids", {}, {{"Origin", "http://two.example"}});
    EXPECT_EQ(r.header("access-control-allow-origin"), "http://two.example");
    EXPECT_EQ(r.header("access-control-expose-headers"), "*");
    r = c.request("GET", "/api/v1/braids", {}, {{"Origin", "http://evil.example"}});
    EXPECT_FALSE(r.has("access-control-allow-origin"));
  }
  {
    ServiceFixture fx(EnforcementMode::Permissive, CorsPolicy::parse("*"));
    Client c = fx.server.client();
    // The test passes no Origin here and the path is unknown, yet the wildcard header is still
    // set, also on a 404.
    Reply r = c.request("GET", "/nothing");
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
  }
}

TEST(Router, BadInputGetsAnAnswerOrACleanClose) {
  ServiceFixture fx;
  {
    // Percent-decoded captures; an escape that does not decode to UTF-8 is
    // refused, raw bytes that are no route are not found.
    Client c = fx.server.client();
    Reply r = c.request("GET", "/api/v1/braids/urn%3Abraid%3Ax");
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(json_of(r.body)["message"], "not found: Braid not found: urn:braid:x");
    r = c.request("GET", "/api/v1/braids/%FF%FE");
    EXPECT_EQ(r.status, 400u);
    // Here zz is not a pair of hex digits, so there is no byte to decode; that too is 400 and not
    // 404.
    r = c.request("GET", "/api/v1/braids/%zz");
    EXPECT_EQ(r.status, 400u);
  }
  {
    Client c = fx.server.client();
    c.send_raw("GET /api/v1/\xff\xfe HTTP/1.1\r\nHost: x\r\n\r\n");
    // Two outcomes are accepted: a 404 or 400 reply, or a close, which makes read_reply throw.
    // Another status leaves this false and fails the test.
    bool answered_or_closed = false;
    try {
      Reply r = c.read_reply();
      answered_or_closed = r.status == 404u || r.status == 400u;
    } catch (const std::exception&) {
      answered_or_closed = true;
    }
    EXPECT_TRUE(answered_or_closed);
  }
  {
    Client c = fx.server.client();
    c.send_raw("this is not HTTP\r\n\r\n");
    EXPECT_TRUE(c.closed_by_server());
  }
  // The server still serves.
  EXPECT_EQ(fx.server.client().request("GET", "/api/v1/braids").status, 200u);
}

TEST(Router, SlowClientIsDisconnected) {
  ServerOptions options = TestServer::short_timeouts();
  // Shortened so that the test ends quickly. The request below lacks the blank line that ends its
  // headers, so only this timeout can end the wait for them.
  options.read_timeout = std::chrono::milliseconds(200);
  ServiceFixture fx(EnforcementMode::Permissive, {}, options);
  Client slow = fx.server.client();
  slow.send_raw("GET /api/v1/braids HTTP/1.1\r\nHost: x\r\n");  // headers never finished
  EXPECT_TRUE(slow.closed_by_server());
  // A new connection still gets its answer, so the timeout cost the server only the slow one.
  EXPECT_EQ(fx.server.client().request("GET", "/api/v1/braids").status, 200u);
}

TEST(Router, ShutdownClosesIdleConnectionsAndStopsAccepting) {
  // With no connection to drain, shutdown returns at once; the listener
  // must still be closed by then.
  for (int round = 0; round < 20; ++round) {
    ServiceFixture quiet;
    const auto port = quiet.server.port();
    quiet.server.shutdown();
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    // The error_code overload reports a refused connection in ec instead of throwing, so the
    // assertion can name the round.
    s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    ASSERT_TRUE(ec) << "round " << round << ": a stopped server still accepts connections";
  }
  ServiceFixture fx;
  Client idle = fx.server.client();
  // One finished request leaves the connection open and idle, which is the state shutdown has to
  // deal with.
  EXPECT_EQ(idle.request("GET", "/api/v1/braids").status, 200u);
  const auto port = fx.server.port();
  fx.server.shutdown();
  EXPECT_TRUE(idle.closed_by_server());
  // Either step may fail, the connect in the constructor or the request after it, so both stand
  // inside the check.
  EXPECT_ANY_THROW({
    Client late(port);
    late.request("GET", "/api/v1/braids");
  });
}

// A connection waiting for the memory budget before reading its body was
// not told of shutdown: shutdown waited out its drain for it.
TEST(Router, ShutdownEndsAWaitForTheMemoryBudget) {
  auto budget = net::MemoryBudget::create(net::kMinimumMemoryBudget);
  // The test holds the whole budget until it ends, so the connection below cannot be granted
  // anything and has to queue.
  auto all = budget->try_acquire(budget->limit());
  ASSERT_TRUE(all);
  ServerOptions options = TestServer::short_timeouts();
  // Both timeouts lie far above the 10 seconds allowed below. Were the waiting connection not
  // woken by shutdown, it would last at least the 30 second drain and the test would fail.
  options.read_timeout = std::chrono::seconds(60);
  options.drain_timeout = std::chrono::seconds(30);
  options.memory = budget;
  // An empty router is enough, because the request never gets past the wait for its body's memory.
  TestServer server(Router{}, options);
  Client waiting = server.client();
  // Announces a body of 1048576 bytes but sends none: the headers alone make the server ask the
  // budget.
  waiting.send_raw("POST /jsonrpc HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n");
  // Shutdown must not start before the connection is queued, or the test would pass without
  // touching the wait.
  ASSERT_TRUE(service::testing::eventually([&] { return budget->waiting() == 1; }));
  const auto start = std::chrono::steady_clock::now();
  server.shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // The cancelled wait must also leave the budget's queue, not just close its socket.
  EXPECT_EQ(budget->waiting(), 0u);
  EXPECT_TRUE(waiting.closed_by_server());
}

// A connection granted the budget in the same moment as shutdown's cancel
// reached it went on to read its body: shutdown waited out its drain for a
// client that never sent it. The server's only thread is kept busy while the
// grant and the cancel both land.
TEST(Router, AShutdownThatMeetsABudgetGrantEndsTheConnection) {
  auto budget = net::MemoryBudget::create(net::kMinimumMemoryBudget);
  auto all = budget->try_acquire(budget->limit());
  ASSERT_TRUE(all);
  // The handler refers to this promise, so it is declared before the server and outlives it. It
  // can be set only once, so /block may be requested only once.
  std::promise<void> entered;
  Router router;
  router.route(Method::Get, "/block", [&entered](Request&, Captures&) -> boost::asio::awaitable<Response> {
    entered.set_value();
    // This has to block. Awaiting a timer would hand the thread back, and the server could act on
    // the grant before the cancel arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // holds the server's only thread
    co_return Response::empty(200);
  });
  ServerOptions options = TestServer::short_timeouts();
  // With a second thread the grant could be handled while /block sleeps, and the two events would
  // no longer meet.
  options.threads = 1;
  options.read_timeout = std::chrono::seconds(60);
  options.drain_timeout = std::chrono::seconds(30);
  options.memory = budget;
  TestServer server(std::move(router), options);
  Client waiting = server.client();
  waiting.send_raw("POST /jsonrpc HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n");
  // The connection must be queued before /block is sent, since the only thread cannot serve it
  // while blocked.
  ASSERT_TRUE(service::testing::eventually([&] { return budget->waiting() == 1; }));
  Client blocking = server.client();
  blocking.send_raw("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
  // Waits until the handler really occupies the thread; releasing the budget sooner would let the
  // grant be handled alone.
  entered.get_future().wait();
  all.reset();  // grants the waiting connection while its thread is busy
  const auto start = std::chrono::steady_clock::now();
  server.shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(waiting.closed_by_server());
}

// A JSON-RPC answer's value tree and text were not charged while built;
// only the finished text was, once the handler had returned.
TEST(Router, AJsonRpcAnswerIsChargedWhileItIsBuilt) {
  auto budget = net::MemoryBudget::create(net::kMinimumMemoryBudget);
  ServerOptions options = TestServer::short_timeouts();
  options.memory = budget;
  ServiceFixture fx(EnforcementMode::Permissive, {}, options);
  constexpr int kBraids = 1500;
  for (int i = 0; i < kBraids; ++i) {
    // The braids go straight into the store, so no setup request adds to the budget's peak.
    ASSERT_TRUE(service::testing::run_sync(
        fx.state.store->put(store::testing::make_braid("n" + std::to_string(i)), core::memory::unlimited())));
  }
  const auto reply = fx.server.client().post_json(
      "/jsonrpc", R"({"jsonrpc":"2.0","method":"braid.query","params":{"filter":{}},"id":1})");
  ASSERT_EQ(reply.status, 200u);
  // An empty filter must return all 1500 braids; a shortened page would make the comparison below
  // weaker.
  ASSERT_EQ(nlohmann::json::parse(reply.body)["result"]["braids"].size(), std::size_t{kBraids});
  // The tree holds at least as much as its text, and both lived at once.
  EXPECT_GE(budget->peak(), 2 * reply.body.size());
  // The client can have the whole reply before the server has released its memory, so the return
  // to zero is polled for.
  EXPECT_TRUE(service::testing::eventually([&] { return budget->in_use() == 0; })) << budget->in_use();
}

TEST(Router, ShutdownClosesAConnectionThatOutlivesTheDrain) {
  Router router;
  router.route(Method::Get, "/slow", [](Request&, Captures&) -> boost::asio::awaitable<Response> {
    // The timer is awaited, so the thread stays free while the request remains unfinished.
    // as_tuple turns a cancelled wait into a value instead of an exception.
    boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor, std::chrono::seconds(30));
    (void)co_await wait.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return Response::empty(200);
  });
  ServerOptions options = TestServer::short_timeouts();
  // The handler needs 30 seconds, so the drain runs out first. The 10 second bound below lies
  // between the two and tells a forced close from a handler that was waited for.
  options.drain_timeout = std::chrono::milliseconds(200);
  TestServer server(std::move(router), options);
  Client busy = server.client();
  busy.send_raw("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the request is being handled
  const auto start = std::chrono::steady_clock::now();
  server.shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(busy.closed_by_server());
}

class RestBraids : public ::testing::Test {
 protected:
  Reply create(std::string body) { return c.post_json("/api/v1/braids", std::move(body)); }
  ServiceFixture fx;
  // Has to stay below fx: members are initialised in declaration order, and this one needs the
  // running server. On destruction the client goes first.
  Client c = fx.server.client();
};

TEST_F(RestBraids, CreateFetchDelete) {
  Reply r = create(R"({"data_hash":"h1","mime_type":"text/plain","size":4,"was_attributed_to":"did:key:bob",
      "was_derived_from":["h0"],"tags":["t"]})");
  EXPECT_EQ(r.status, 201u);
  EXPECT_EQ(r.body, R"({"id":"urn:braid:h1","hash":"h1"})");

  r = c.request("GET", "/api/v1/braids/urn:braid:h1");
  ASSERT_EQ(r.status, 200u);
  // Checked on the raw text, because a parsed nlohmann::json object sorts its keys and loses the
  // order.
  EXPECT_TRUE(r.body.starts_with(R"({"@context":)")) << r.body;  // declaration order
  auto b = json_of(r.body);
  EXPECT_EQ(b["was_attributed_to"], "did:key:bob");
  EXPECT_EQ(b["metadata"]["tags"][0], "t");
  EXPECT_EQ(b["was_derived_from"].size(), 1u);

  EXPECT_EQ(c.request("GET", "/api/v1/braids/hash/h1").status, 200u);
  r = c.request("GET", "/api/v1/braids/hash/nope");
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.body, R"({"error":"not_found","message":"not found: Braid not found for hash: nope"})");

  // The array form fills the fields by position: hash, type, size, agent. The hash h1 yields the
  // id urn:braid:h1, which is taken, so the create fails although its body is valid.
  r = create(R"(["h1","text/plain",4,"did:key:bob"])");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, R"({"error":"processing_error","message":"store error: Braid already exists: urn:braid:h1"})");

  EXPECT_EQ(c.request("DELETE", "/api/v1/braids/urn:braid:h1").status, 204u);
  // Deleting a braid that is already gone is no error over REST, so a client may repeat the
  // request.
  EXPECT_EQ(c.request("DELETE", "/api/v1/braids/urn:braid:h1").status, 204u);
  r = c.request("GET", "/api/v1/braids/urn:braid:h1");
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.body, R"({"error":"not_found","message":"not found: Braid not found: urn:braid:h1"})");
}

TEST_F(RestBraids, CreateRefusals) {
  // 422 means well-formed JSON that does not fit the request type; 400 means text that is not
  // complete JSON. A repeated field is refused rather than letting one value win. Three array
  // elements are too few, while the four used in CreateFetchDelete suffice.
  const struct {
    std::string body;
    unsigned status;
    std::string_view starts;
  } cases[] = {
      {R"({"data_hash":"h","mime_type":"t","size":1})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `was_attributed_to`"},
      {R"({"data_hash":"h","data_hash":"i","mime_type":"t","size":1,"was_attributed_to":"a"})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `data_hash`"},
      {R"(["h","t",1])", 422,
       "Failed to deserialize the JSON body into the target type: invalid length 3, expected struct "
       "CreateProvenanceBraidRequest with 6 elements"},
      {R"({"data_hash":"h",)", 400, "Failed to parse the request body as JSON: "},
  };
  for (const auto& k : cases) {
    Reply r = create(k.body);
    EXPECT_EQ(r.status, k.status) << k.body;
    EXPECT_TRUE(r.body.starts_with(k.starts)) << r.body;
  }
  EXPECT_EQ(c.request("POST", "/api/v1/braids", "{}", {{"Content-Type", "text/json"}}).status, 415u);
}

TEST_F(RestBraids, ListPagingOrderAndQueryRefusals) {
  Reply r = c.request("GET", "/api/v1/braids");
  EXPECT_EQ(r.body, R"({"braids":[],"total":0,"has_more":false})");
  // Sizes fall as the index rises: p0 has size 10 and p4 has size 6.
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(create(R"({"data_hash":"p)" + std::to_string(i) + R"(","mime_type":"text/plain","size":)" +
                     std::to_string(10 - i) + R"(,"was_attributed_to":"did:key:bob","tags":["x"]})")
                  .status,
              201u);
  }
  // The total stays 5 whatever the page, and has_more tells whether matches remain after it. With
  // limit=2&offset=2 the page ends at 4 of 5, so more remain; with offset=4 it ends at 5. limit=0
  // returns nothing but still reports more. The unknown key page is ignored.
  const struct {
    std::string query;
    std::size_t count;
    bool has_more;
  } pages[] = {{"limit=2&offset=2", 2, true}, {"limit=2&offset=4", 1, false}, {"offset=10", 0, false},
               {"limit=0", 0, true},          {"offset=1", 4, false},         {"page=3&agent=did%3Akey%3Abob", 5, false}};
  for (const auto& p : pages) {
    auto page = json_of(c.request("GET", "/api/v1/braids?" + p.query).body);
    EXPECT_EQ(page["braids"].size(), p.count) << p.query;
    EXPECT_EQ(page["total"], 5) << p.query;
    EXPECT_EQ(page["has_more"], p.has_more) << p.query;
  }
  // Size 6 belongs to p4, the last one created, so insertion order cannot produce this result.
  auto smallest = json_of(c.request("GET", "/api/v1/braids?order=smallest").body);
  EXPECT_EQ(smallest["braids"][0]["size"], 6);
  auto largest = json_of(c.request("GET", "/api/v1/braids?order=Largest").body);  // not a word: newest first
  EXPECT_EQ(largest["braids"].size(), 5u);
  // Unlike paging, a filter does change the total: each braid is tagged x, so y matches none.
  EXPECT_EQ(json_of(c.request("GET", "/api/v1/braids?tag=y").body)["total"], 0);

  // Unlike an unknown key or order, these are refused: a negative number, a word, a repeated key
  // and an escape that is not UTF-8.
  for (std::string q : {"limit=-1", "limit=abc", "limit=1&limit=2", "offset=%FF"}) {
    Reply bad = c.request("GET", "/api/v1/braids?" + q);
    EXPECT_EQ(bad.status, 400u) << q;
    EXPECT_TRUE(bad.body.starts_with("Failed to deserialize query string: ")) << bad.body;
  }
}

TEST(RestGate, EnforcedGateNeedsABearerTokenAndReadsHidePrivateBraids) {
  ServiceFixture fx(EnforcementMode::Enforced);
  Client c = fx.server.client();
  // No header, an unknown token, and a known token under the wrong scheme must all get the same
  // answer.
  for (auto headers : {std::vector<std::pair<std::string, std::string>>{},
                       {{"Authorization", "Bearer wrong"}},
                       {{"Authorization", "Basic alice-token"}}}) {
    Reply r = c.request("GET", "/api/v1/braids", {}, headers);
    EXPECT_EQ(r.status, 401u);
    EXPECT_EQ(r.body, R"({"error":"unauthorized","message":"authentication required"})");
    EXPECT_EQ(r.header("www-authenticate"), "Bearer");
  }
  const std::vector<std::pair<std::string, std::string>> plain{{"Authorization", "Bearer plain-token"}};
  // The scheme is written in lower case on purpose: it must match whatever its case.
  const std::vector<std::pair<std::string, std::string>> alice{{"Authorization", "bearer alice-token"}};
  EXPECT_EQ(c.request("GET", "/api/v1/braids", {}, plain).status, 200u);

  // A private braid, made over JSON-RPC: only its readers see it over REST.
  Reply made = c.post_json(
      "/jsonrpc",
      R"({"jsonrpc":"2.0","method":"braid.create","params":{"data_hash":"s","mime_type":"t","size":1,
          "privacy":{"visibility":"private","granted_access":["did:key:alice"]},"_bearer_token":"plain-token"},"id":1})");
  ASSERT_NE(made.body.find("\"result\""), std::string::npos) << made.body;

  // The caller's token passes the gate, but its holder is not among the granted readers, even
  // though the braid was created with that token. The answer is the 404 used for an id that is not
  // stored.
  Reply hidden = c.request("GET", "/api/v1/braids/urn:braid:s", {}, plain);
  Reply missing = c.request("GET", "/api/v1/braids/urn:braid:t", {}, plain);
  EXPECT_EQ(hidden.status, 404u);
  EXPECT_EQ(hidden.body, R"({"error":"not_found","message":"not found: Braid not found: urn:braid:s"})");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(c.request("GET", "/api/v1/braids/hash/s", {}, plain).status, 404u);
  EXPECT_EQ(c.request("GET", "/api/v1/braids/urn:braid:s", {}, alice).status, 200u);
  EXPECT_EQ(c.request("GET", "/api/v1/braids/hash/s", {}, alice).status, 200u);

  auto list = json_of(c.request("GET", "/api/v1/braids", {}, plain).body);
  EXPECT_EQ(list["braids"].size(), 0u);
  // The total still counts the braid that the list leaves out, so it can exceed the number of
  // braids shown.
  EXPECT_EQ(list["total"], 1);
  EXPECT_EQ(json_of(c.request("GET", "/api/v1/braids", {}, alice).body)["braids"].size(), 1u);
}

}  // namespace
}  // namespace corvane::service::http::testing

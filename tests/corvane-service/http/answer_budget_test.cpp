// Answers over HTTP within the memory budget: what an answer builds (the
// page read from the store, its value tree, its text) draws on the budget
// as it grows, and an answer the budget cannot hold is "server busy".
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../corvane-store-oskel/temp_dir.hpp"
#include "../budget_waits.hpp"
#include "../rpc_harness.hpp"
#include "corvane-service/net/memory_budget.hpp"
#include "corvane-store-oskel/oskel_store.hpp"
#include "state_over.hpp"

namespace corvane::service::http::testing {
namespace {

using service::testing::eventually;
using service::testing::expect_given_back;
using service::testing::expect_held_within_drawn;
using service::testing::HeapMark;

constexpr int kBigBraids = 40;  // of 1 MiB each: more than the budget in any answer of them all

// The service over either store, holding kBigBraids braids, whose
// connections draw on a budget of the smallest size.
struct BudgetedService {
  explicit BudgetedService(bool persistent) {
    if (persistent) {
      backend = std::make_shared<const backend::BraidBackend>(backend::BraidBackend::persistent(
          store_oskel::open_braid_store(dir.file("braids.oskel")).value(), pool.get_executor()));
    } else {
      backend = std::make_shared<const backend::BraidBackend>(backend::BraidBackend::memory());
    }
    state = std::make_unique<app::AppState>(state_over(backend, gate::EnforcementMode::Permissive));
    service::testing::put_big_braids(*state, kBigBraids);
    ServerOptions options = TestServer::short_timeouts();
    options.memory = budget;
    server = std::make_unique<TestServer>(create_router(*state, {}), options);
  }
  ~BudgetedService() {
    // The pool's jobs end before the server's contexts, which they hand
    // their results to, go.
    server->shutdown();
    pool.join();
    server.reset();
    state.reset();
    backend.reset();
  }

  store_oskel::testing::TempDir dir;
  boost::asio::thread_pool pool{2};
  std::shared_ptr<net::MemoryBudget> budget = net::MemoryBudget::create(net::kMinimumMemoryBudget);
  std::shared_ptr<const backend::BraidBackend> backend;
  std::unique_ptr<app::AppState> state;
  std::unique_ptr<TestServer> server;
};

constexpr std::string_view kQueryAll = service::testing::kQueryEveryBraid;
constexpr std::string_view kLiveness = R"({"jsonrpc":"2.0","method":"health.liveness","id":7})";

// Answers were built in full whatever they held (a small request's answer
// of every braid took the process far past its budget), and charged only
// once built. Now every answer draws as it grows: one the budget cannot
// hold is "server busy" while others hold the budget (the element's own
// error in a batch, 503 with Retry-After over REST), and, when nothing else
// holds any, an error naming what it needed past the whole budget (-32600;
// 413 over REST), as no retry could pass: those were "busy" too. The budget
// is never overdrawn, and small answers (probes, errors) get through all
// the same.
TEST(AnswersWithinTheBudget, OverHttpAnAnswerTheBudgetCannotHoldIsServerBusy) {
  const std::string busy = R"({"code":-32603,"message":"server busy, retry later"})";
  const std::string past = R"({"code":-32600,"message":"Invalid Request: serving it needs at least )";
  const std::string probe = R"({"jsonrpc":"2.0","result":{"alive":true},"id":7})";
  const struct {
    const char* what;
    const char* method;
    const char* target;
    std::string body;
    unsigned status;
    std::string answer;  // the body, or the start of it, while others hold the budget
    unsigned status_alone;
    std::string answer_alone;  // the same with nothing else holding any
  } cases[] = {
      {"a query of every braid", "POST", "/jsonrpc", std::string(kQueryAll), 200,
       R"({"jsonrpc":"2.0","error":)" + busy + R"(,"id":"all"})", 200, R"({"jsonrpc":"2.0","error":)" + past},
      {"a batch with it between two probes", "POST", "/jsonrpc",
       "[" + std::string(kLiveness) + "," + std::string(kQueryAll) + "," + std::string(kLiveness) + "]", 200,
       "[" + probe + R"(,{"jsonrpc":"2.0","error":)" + busy + R"(,"id":"all"},)" + probe + "]", 200,
       "[" + probe + R"(,{"jsonrpc":"2.0","error":)" + past},
      {"the REST list of every braid", "GET", "/api/v1/braids?limit=100000000", "", 503,
       R"({"error":"service_unavailable","message":"server busy, retry later"})", 413,
       R"({"error":"payload_too_large","message":"serving it needs at least )"},
      {"a probe", "GET", "/health", "", 200, R"({"status":)", 200, R"({"status":)"},
  };
  for (const bool persistent : {false, true}) {
    BudgetedService service(persistent);
    for (const bool alone : {false, true}) {
      // Others hold all but a few braids' room.
      std::optional<net::MemoryBudget::Grant> others;
      if (!alone) others = service.budget->try_acquire(service.budget->limit() - 4 * net::kMiB);
      ASSERT_TRUE(alone || others);
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + (persistent ? " over the persistent store" : " over the in-memory store") +
                     (alone ? ", the budget free" : ", others holding the budget"));
        Client client = service.server->client();
        const Reply reply = c.body.empty() ? client.request(c.method, c.target) : client.post_json(c.target, c.body);
        const std::string& answer = alone ? c.answer_alone : c.answer;
        EXPECT_EQ(reply.status, alone ? c.status_alone : c.status);
        EXPECT_EQ(reply.body.substr(0, answer.size()), answer);
        if (reply.status == 503) {
          EXPECT_EQ(reply.header("retry-after"), "1");
        }
        if (alone && answer != c.answer) {
          EXPECT_GT(service::testing::needed_figure(reply.body), service.budget->limit()) << reply.body;
        }
      }
      others.reset();
      expect_given_back(*service.budget);
    }
  }
}

// The page a query reads from the persistent store was held in full before
// anything was charged: each braid it decodes is now taken as it is read,
// so a query that asks for more than the budget stops part way, and one
// whose answer fits is answered whole.
TEST(AnswersWithinTheBudget, AStoreReadStopsAtTheBudget) {
  BudgetedService service(true);
  Client client = service.server->client();
  const auto some = nlohmann::json::parse(
      client
          .post_json("/jsonrpc", R"({"jsonrpc":"2.0","method":"braid.query","params":{"filter":{"limit":3}},"id":1})")
          .body);
  ASSERT_TRUE(some.contains("result")) << some;
  EXPECT_EQ(some["result"]["braids"].size(), 3u);
  // Three braids' page, tree and text, each about 1 MiB a braid.
  EXPECT_GE(service.budget->peak(), 3 * net::kMiB);
  EXPECT_LE(service.budget->peak(), 16 * net::kMiB);

  // It stopped where it would have taken past the whole budget.
  const auto all = nlohmann::json::parse(client.post_json("/jsonrpc", std::string(kQueryAll)).body);
  EXPECT_EQ(all["error"]["code"], -32600) << all;
  EXPECT_GT(service::testing::needed_figure(all["error"]["message"].get<std::string>()), service.budget->limit());
  expect_given_back(*service.budget);
}

// A body's parsed form was charged only once built, though it may be many
// times the body (a body of empty arrays holds about twenty times itself):
// the budget was overdrawn by it. A body now waits for its parsed form
// before it is parsed, and one whose parsed form alone is more than the
// budget is answered 413 with nothing built.
TEST(AnswersWithinTheBudget, OverHttpABodysParsedFormIsHeldBeforeItIsParsed) {
  auto empty_arrays = [](std::size_t bytes) { return service::testing::empty_arrays_request(bytes, R"("big")"); };
  const struct {
    const char* what;
    std::string body;
    unsigned status;
    bool parsed;  // whether the budget held the parsed form, about 40 times the body with its params
  } cases[] = {
      // In this order: the budget's peak only grows.
      {"a parsed form larger than the budget is refused unparsed", empty_arrays(2'000'000), 413, false},
      {"a parsed form that fits is held before it is parsed", empty_arrays(256 * 1024), 200, true},
  };
  auto budget = net::MemoryBudget::create(net::kMinimumMemoryBudget);
  ServerOptions options = TestServer::short_timeouts();
  options.memory = budget;
  ServiceFixture fx(gate::EnforcementMode::Permissive, {}, options);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const HeapMark mark;
    const Reply reply = fx.server.client().post_json("/jsonrpc", c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body.substr(0, 200);
    if (c.parsed) {
      EXPECT_EQ(nlohmann::json::parse(reply.body)["error"]["code"], -32601) << reply.body;
      EXPECT_GE(budget->peak(), 30 * c.body.size());
    } else {
      EXPECT_NE(reply.body.find("more than the server's budget"), std::string::npos) << reply.body;
      EXPECT_LT(budget->peak(), 2 * c.body.size());
    }
    // The body's buffer and parsed form went with the budget's bytes.
    expect_given_back(*budget);
    expect_held_within_drawn(mark, *budget, 1, kConnectionOutsideBudget);
  }
}

// A body the budget refused room for closed the connection without an
// answer: the room to read it when none came within the read's time, and
// the room for its parsed form when none came in time (the request had
// arrived whole, so the wait was the server's doing). Each is now answered
// 503 "server busy" with Retry-After, as is a parsed form refused at once
// because its wait could never end behind a waiter ahead. A request read
// whole leaves the connection open for the next; a body refused unread is
// answered before it is read, and the connection is closed after the answer.
TEST(AnswersWithinTheBudget, OverHttpARefusedReservationIsAnsweredBusy) {
  enum class Others {
    HoldAll,           // the whole budget, from before the request arrives
    LeaveTheBodyOnly,  // all but what holding the body draws
    WaitAheadHolding,  // nothing, but wait ahead once the body is held
  };
  const std::string body = service::testing::empty_arrays_request(256 * 1024, R"("big")");
  const struct {
    const char* what;
    Others others;
    bool goes_on;  // else the connection is closed after the answer
  } cases[] = {
      {"the room to read the body, none in time", Others::HoldAll, false},
      {"the room for its parsed form, none in time", Others::LeaveTheBodyOnly, true},
      {"the room for its parsed form, behind a waiter it could never be served after", Others::WaitAheadHolding,
       true},
  };
  const std::string head = "POST /jsonrpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  const std::string next = std::string("POST /jsonrpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n") +
                           "Content-Length: " + std::to_string(kLiveness.size()) + "\r\n\r\n" + std::string(kLiveness);
  auto budget = net::MemoryBudget::create(net::kMinimumMemoryBudget);
  ServerOptions options = TestServer::short_timeouts();
  options.memory = budget;
  options.read_timeout = std::chrono::milliseconds(2000);
  ServiceFixture fx(gate::EnforcementMode::Permissive, {}, options);
  // What holding the body draws: its bytes past the connection's allowance.
  const std::size_t body_drawn = body.size() - net::kConnectionAllowance;
  constexpr std::size_t kPart = 128 * 1024;  // more than the allowance, less than the body
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const HeapMark mark;
    std::optional<net::MemoryBudget::Grant> held;
    std::optional<service::testing::HolderAhead> ahead;
    if (c.others == Others::HoldAll) held = budget->try_acquire(budget->limit());
    if (c.others == Others::LeaveTheBodyOnly) held = budget->try_acquire(budget->limit() - body_drawn);
    ASSERT_TRUE(c.others == Others::WaitAheadHolding || held.has_value());
    Client client = fx.server.client();
    client.send_raw(head + body.substr(0, kPart));
    if (c.others == Others::WaitAheadHolding) {
      ASSERT_TRUE(eventually([&] { return budget->in_use() == body_drawn; }));
      // It needs more than is free, and holds enough that nothing holding
      // the body could be served behind it.
      ahead.emplace(budget, budget->limit() - body_drawn + 64 * 1024, 64 * 1024);
      ASSERT_TRUE(eventually([&] { return budget->waiting() == 1; }));
    }
    client.send_raw(body.substr(kPart));
    const Reply refused = client.read_reply();
    EXPECT_EQ(refused.status, 503u);
    EXPECT_EQ(refused.body, R"({"error":"service_unavailable","message":"server busy, retry later"})");
    EXPECT_EQ(refused.header("retry-after"), "1");
    if (c.goes_on) {
      client.send_raw(next);
      const Reply answered = client.read_reply();
      EXPECT_EQ(answered.status, 200u);
      EXPECT_EQ(answered.body, R"({"jsonrpc":"2.0","result":{"alive":true},"id":7})");
    } else {
      EXPECT_EQ(refused.header("connection"), "close");
      EXPECT_TRUE(client.closed_by_server());
    }
    held.reset();
    ahead.reset();
    expect_given_back(*budget);
    expect_held_within_drawn(mark, *budget, 1, kConnectionOutsideBudget);
  }
}

}  // namespace
}  // namespace corvane::service::http::testing

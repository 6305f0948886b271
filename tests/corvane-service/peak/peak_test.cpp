// Memory a call makes the service hold that its memory budget never saw:
// a path that builds, copies, decodes or reads more than it draws lets many
// clients take the process past its budget, however well the rest of the
// service keeps to it. Every JSON-RPC method, REST route and typed RPC
// operation is called with a large input over the real listeners, while a
// counting operator new records the process's peak: the call may hold no
// more than it drew, its connection's allowance and a small constant,
// beside what the store reports it came to keep; once answered, it leaves
// nothing behind but what the store keeps.
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "calls.hpp"
#include "corvane-service/net/memory_budget.hpp"
#include "counting_allocator.hpp"
#include "peak_service.hpp"
#include "raw_connection.hpp"

namespace corvane::service::peak {
namespace {

// What a call may hold past what it drew and its connection's allowance:
// what a connection holds outside the budget besides its allowance (at most
// 64 KiB more: an HTTP connection's read buffer and parsed head), the frames
// of the call's coroutines and pool jobs, per-thread caches (Asio's recycled
// handler memory, a log line's formatting buffer) and a store transaction's
// bookkeeping. Calls that take no input stay within a tenth of it past the
// allowance. The calls below take inputs of 1 MiB, or read braids of as
// much, and hold several MiB of what is parsed or decoded from them: a path
// that holds a copy, a parsed or decoded form or a read braid without
// drawing stands out well past it.
constexpr std::size_t kSlack = 128 * 1024;

// What the process may hold once a call is answered beyond what it held
// before and what the store came to keep: what a connection keeps between
// requests outside the budget (at most its allowance) and per-thread caches
// (Asio's recycled handler memory, the engine's one spare page per thread).
// A call that leaves anything larger behind, outside the budget and the
// store, leaks it.
constexpr std::size_t kLeft = net::kConnectionAllowance + 32 * 1024;

// Large enough that no call below is refused: what is measured is what a
// call draws, not whether it may.
constexpr std::size_t kBudget = 512 * net::kMiB;

// The input of a call that takes one, on every listener (an HTTP body may
// take 2 MiB, a line or a frame 8 MiB): what its parsed and decoded forms
// hold is several times more.
constexpr std::size_t kInput = net::kMiB;

// The largest answer read.
constexpr std::size_t kAnswerRoom = 64 * net::kMiB;

struct Case {
  const Row* row;
  Listener listener;
  StoreKind store;
  std::string name;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

std::vector<Case> every_case() {
  std::vector<Case> cases;
  for (const Row& row : rows()) {
    std::vector<std::pair<Listener, std::string_view>> listeners;
    switch (row.front) {
      case Front::JsonRpc: listeners = {{Listener::Http, "http_jsonrpc"}, {Listener::Line, "tcp_jsonrpc"}}; break;
      case Front::Rest: listeners = {{Listener::Http, "rest"}}; break;
      case Front::Typed: listeners = {{Listener::Typed, "typed"}}; break;
    }
    std::string name(row.name);
    std::replace(name.begin(), name.end(), '.', '_');
    for (const auto& [listener, prefix] : listeners) {
      cases.push_back(Case{&row, listener, StoreKind::Persistent, fmt::format("{}_{}_oskel", prefix, name)});
      if (row.stores == Stores::Both) {
        cases.push_back(Case{&row, listener, StoreKind::Memory, fmt::format("{}_{}_memory", prefix, name)});
      }
    }
  }
  return cases;
}

// A small call each listener answers, made on a fresh connection first so
// that what setting up a connection allocates is not counted as the call's.
Call probe(Listener listener) {
  switch (listener) {
    case Listener::Http: return RestCall{"GET", "/live", {}};
    case Listener::Line: return JsonRpcCall{"health.liveness", "{}"};
    case Listener::Typed: return TypedCall{rpc::CorvaneRpcRequest{rpc::request::HealthLiveness{}}};
  }
  return RestCall{"GET", "/live", {}};
}

struct Served {
  explicit Served(StoreKind kind) : service(kind, kBudget), seed(service) {}
  PeakService service;
  Seed seed;
};

class CallPeak : public ::testing::TestWithParam<Case> {
 protected:
  // The services of the table, each started and filled when a case first
  // needs it.
  static Served& served(StoreKind kind, Target target) {
    auto& one = services()[{kind, target}];
    if (!one) one = std::make_unique<Served>(kind);
    return *one;
  }
  static void TearDownTestSuite() { services().clear(); }

 private:
  static std::map<std::pair<StoreKind, Target>, std::unique_ptr<Served>>& services() {
    static std::map<std::pair<StoreKind, Target>, std::unique_ptr<Served>> all;
    return all;
  }
};

TEST_P(CallPeak, HoldsNoMoreThanItDrewAndItsAllowance) {
  const Case& c = GetParam();
  Served& s = served(c.store, c.row->target);
  PeakService& service = s.service;
  net::MemoryBudget& budget = service.budget();
  const Framing framing = framing_of(c.listener);

  // Everything the client needs is made before the count starts.
  const CallContext context{service, s.seed, c.listener, c.name, kInput};
  const Call call = c.row->make(context);
  if (const auto* method = std::get_if<JsonRpcCall>(&call)) {
    ASSERT_EQ(method->method, c.row->name);
  }
  if (const auto* operation = std::get_if<TypedCall>(&call)) {
    ASSERT_EQ(rpc::operation_name(operation->request.index()), c.row->name);
  }
  if (const auto* route = std::get_if<RestCall>(&call)) {
    ASSERT_TRUE(takes_route(*route, c.row->route)) << route->verb << " " << route->target << " is not " << c.row->route;
  }
  const std::string request = request_bytes(call, c.listener);
  const std::string warm_up = request_bytes(probe(c.listener), c.listener);
  AnswerBuffer answer(kAnswerRoom);
  RawConnection connection(service.port(c.listener));
  ASSERT_TRUE(connection.send_all(warm_up) && connection.read_answer(framing, answer));
  ASSERT_TRUE(settles_at(budget, 0)) << "the budget holds " << budget.in_use() << " bytes at rest";
  settle_allocations();

  // From here to the reading of the peaks only the server allocates.
  service.reset_store_peak();
  const std::size_t store_before = service.store_kept();
  budget.reset_peak();
  reset_allocator_peak();
  const std::size_t before = allocator_held();
  const bool answered = connection.send_all(request) && connection.read_answer(framing, answer);
  const bool given_back = answered && settles_at(budget, 0);
  if (given_back) settle_allocations();
  const std::size_t peak = allocator_peak();
  const std::size_t after = allocator_held();
  const std::size_t drew = budget.peak();
  const std::size_t store_peak = service.store_kept_peak();
  const std::size_t store_after = service.store_kept();

  ASSERT_TRUE(answered) << "no whole answer to a request of " << request.size() << " bytes";
  ASSERT_TRUE(given_back) << "the budget still holds " << budget.in_use() << " bytes after the answer";
  EXPECT_EQ(outcome_of(call, c.listener, answer.answer()), c.row->outcome)
      << "the answer: " << answer.answer().substr(0, 400);
  const std::size_t grew = peak - before;
  // What the persistent store came to keep beyond what it kept before, at
  // its most (the pages the engine buffered and cached), is the store's, as
  // it reports it, not the call's. The in-memory store keeps the braid a
  // write drew for (the write takes what the braid holds while it is
  // stored): counted once, as drawn.
  const std::size_t store_grew = c.store == StoreKind::Persistent ? store_peak - store_before : 0;
  const auto held_after = static_cast<std::ptrdiff_t>(after - before);
  const auto kept_after = static_cast<std::ptrdiff_t>(store_after - store_before);
  RecordProperty("request_bytes", std::to_string(request.size()));
  RecordProperty("answer_bytes", std::to_string(answer.answer().size()));
  RecordProperty("allocator_growth", std::to_string(grew));
  RecordProperty("budget_peak", std::to_string(drew));
  RecordProperty("store_growth", std::to_string(store_grew));
  RecordProperty("held_after", std::to_string(held_after));
  RecordProperty("kept_after", std::to_string(kept_after));
  EXPECT_LE(grew, store_grew + drew + net::kConnectionAllowance + kSlack) << fmt::format(
      "the call held {} bytes at its peak, while the engine's caches came to hold {} more and the call drew {} "
      "from the budget: {} bytes past them, its allowance and the slack, for a request of {} bytes and an "
      "answer of {}",
      grew, store_grew, drew,
      static_cast<std::ptrdiff_t>(grew - store_grew - drew - net::kConnectionAllowance - kSlack), request.size(),
      answer.answer().size());
  // Once the call is answered and its memory given back, the process holds
  // no more than before but what the store reports it came to keep.
  EXPECT_LE(held_after, kept_after + static_cast<std::ptrdiff_t>(kLeft)) << fmt::format(
      "the process holds {} bytes more than before the call, the store {} more: {} bytes held past the call "
      "beyond the {} a connection and the threads may keep",
      held_after, kept_after, held_after - kept_after, kLeft);
}

INSTANTIATE_TEST_SUITE_P(Every, CallPeak, ::testing::ValuesIn(every_case()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// Methods and operations without a row do not compile; routes are known
// only once the router is built. Every route of the service's router has a
// REST row, and every REST row names a route of it (the rows' calls are
// checked to take theirs).
TEST(CallPeakTable, EveryRouteHasARow) {
  const PeakService service(StoreKind::Memory, kBudget);
  const std::vector<std::string>& routes = service.routes();
  for (const std::string& route : routes) {
    if (route == kJsonRpcRoute) continue;  // the JSON-RPC rows' over HTTP
    const auto takes_it = [&](const Row& row) { return row.front == Front::Rest && row.route == route; };
    EXPECT_TRUE(std::ranges::any_of(rows(), takes_it)) << route << " has no row";
  }
  for (const Row& row : rows()) {
    if (row.front != Front::Rest) continue;
    EXPECT_TRUE(std::ranges::find(routes, row.route) != routes.end())
        << "the row " << row.name << " names " << row.route << ", which is no route";
  }
}

}  // namespace
}  // namespace corvane::service::peak

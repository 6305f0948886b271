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
#include "peak_measure.hpp"
#include "peak_service.hpp"
#include "raw_connection.hpp"

namespace corvane::service::peak {
namespace {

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
  settle_allocations(service, c.listener);

  const Measured measured = measure_exchange(service, connection, framing, request, answer);
  expect_within_what_it_drew(measured);
  if (measured.answered) {
    EXPECT_EQ(outcome_of(call, c.listener, answer.answer()), c.row->outcome)
        << "the answer: " << answer.answer().substr(0, 400);
  }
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

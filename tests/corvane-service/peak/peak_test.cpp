// Memory a call makes the service hold that its memory budget never saw:
// a path that builds, copies, decodes or reads more than it draws lets many
// clients take the process past its budget, however well the rest of the
// service keeps to it. Every JSON-RPC method, REST route and typed RPC
// operation is called with a large input over the real listeners, while a
// counting operator new records the process's peak: the call may hold no
// more than it drew, its connection's allowance and a small constant.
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
  const std::string request = request_bytes(call, c.listener);
  const std::string warm_up = request_bytes(probe(c.listener), c.listener);
  AnswerBuffer answer(kAnswerRoom);
  RawConnection connection(service.port(c.listener));
  ASSERT_TRUE(connection.send_all(warm_up) && connection.read_answer(framing, answer));
  ASSERT_TRUE(settles_at(budget, 0)) << "the budget holds " << budget.in_use() << " bytes at rest";
  settle_allocations();

  // From here to the reading of the peaks only the server allocates.
  budget.reset_peak();
  reset_allocator_peak();
  const std::size_t before = allocator_held();
  const bool answered = connection.send_all(request) && connection.read_answer(framing, answer);
  const bool given_back = answered && settles_at(budget, 0);
  const std::size_t peak = allocator_peak();
  const std::size_t after = allocator_held();
  const std::size_t drew = budget.peak();

  ASSERT_TRUE(answered) << "no whole answer to a request of " << request.size() << " bytes";
  ASSERT_TRUE(given_back) << "the budget still holds " << budget.in_use() << " bytes after the answer";
  EXPECT_EQ(outcome_of(call, c.listener, answer.answer()), c.row->outcome)
      << "the answer: " << answer.answer().substr(0, 400);
  const std::size_t grew = peak - before;
  // What stays held once the call is answered and the budget is empty is
  // what the store keeps (a braid stored in memory, the pages the engine
  // wrote and caches): the store's, held at its peak too, not the call's.
  const std::size_t kept = after > before ? after - before : 0;
  RecordProperty("request_bytes", std::to_string(request.size()));
  RecordProperty("answer_bytes", std::to_string(answer.answer().size()));
  RecordProperty("allocator_growth", std::to_string(grew));
  RecordProperty("budget_peak", std::to_string(drew));
  EXPECT_LE(grew, kept + drew + net::kConnectionAllowance + kSlack) << fmt::format(
      "the call held {} bytes at its peak ({} still after it) but drew {} from the budget: {} bytes "
      "past what the store kept, its allowance and the slack, for a request of {} bytes and an answer of {}",
      grew, static_cast<std::ptrdiff_t>(after - before), drew,
      static_cast<std::ptrdiff_t>(grew - kept - drew - net::kConnectionAllowance - kSlack), request.size(),
      answer.answer().size());
}

INSTANTIATE_TEST_SUITE_P(Every, CallPeak, ::testing::ValuesIn(every_case()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace corvane::service::peak

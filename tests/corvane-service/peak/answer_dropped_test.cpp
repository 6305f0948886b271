// A JSON value tree dropped whole is taken apart by the JSON library through
// a list of its elements' slots (as large again as an array's storage, and
// more for the arrays beneath it), which no budget sees: an answer of a wide
// tree given up after it was written, or a braid holding one dropped after
// it was read, made the process hold up to twice the tree at that moment.
// Answers and braids are now taken apart element by element
// (core::encoding::drop_json).
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane-core/hash/sha256.hpp"
#include "peak_measure.hpp"
#include "peak_service.hpp"
#include "raw_connection.hpp"
#include "wire.hpp"

namespace corvane::service::peak {
namespace {

constexpr std::size_t kBudget = 512 * net::kMiB;
constexpr std::size_t kAnswerRoom = 64 * net::kMiB;
// The stored braid's free-form value: this many numbers in one list, a
// tree sixteen times its text.
constexpr std::size_t kWidth = 400'000;

// One way a stored braid is read, its answer built, written and dropped.
struct Read {
  std::string name;
  Listener listener;
  Call (*make)(const std::string& id);
};

std::string braid_get(const std::string& id, int n) {
  return fmt::format(R"({{"jsonrpc":"2.0","method":"braid.get","params":{{"id":"{}"}},"id":{}}})", id, n);
}

const Read kReads[] = {
    {"tcp_braid_get", Listener::Line,
     [](const std::string& id) { return Call(JsonRpcCall{"braid.get", fmt::format(R"({{"id":"{}"}})", id)}); }},
    {"http_braid_get", Listener::Http,
     [](const std::string& id) { return Call(JsonRpcCall{"braid.get", fmt::format(R"({{"id":"{}"}})", id)}); }},
    {"http_batch_braid_get", Listener::Http,
     [](const std::string& id) {
       return Call(RestCall{"POST", "/jsonrpc", fmt::format("[{},{}]", braid_get(id, 1), braid_get(id, 2))});
     }},
    {"rest_get_braid", Listener::Http,
     [](const std::string& id) { return Call(RestCall{"GET", "/api/v1/braids/" + id, {}}); }},
    {"typed_get_braid", Listener::Typed,
     [](const std::string& id) {
       return Call(TypedCall{rpc::CorvaneRpcRequest{rpc::request::GetBraid{core::types::BraidId(id)}}});
     }},
};

struct Case {
  const Read* read;
  StoreKind store;
  std::string name;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

std::vector<Case> every_case() {
  std::vector<Case> cases;
  for (const Read& read : kReads) {
    cases.push_back(Case{&read, StoreKind::Persistent, read.name + "_oskel"});
    cases.push_back(Case{&read, StoreKind::Memory, read.name + "_memory"});
  }
  return cases;
}

// A service whose store holds one braid with a wide free-form value.
struct Stored {
  explicit Stored(StoreKind kind) : service(kind, kBudget) {
    std::string wide = "[0";
    for (std::size_t i = 1; i < kWidth; ++i) wide += ",0";
    wide += ']';
    const std::string params =
        fmt::format(R"({{"data_hash":"{}","mime_type":"text/plain","size":1,"metadata":{{"custom":{{"wide":{}}}}}}})",
                    core::hash::sha256("wide").str(), wide);
    const std::string line = request_bytes(Call(JsonRpcCall{"braid.create", params}), Listener::Line);
    id = jsonrpc_result(Listener::Line, service.exchange(Listener::Line, line))["@id"].get<std::string>();
  }
  PeakService service;
  std::string id;
};

class AnswerDropped : public ::testing::TestWithParam<Case> {
 protected:
  static Stored& stored(StoreKind kind) {
    auto& one = services()[kind];
    if (!one) one = std::make_unique<Stored>(kind);
    return *one;
  }
  static void TearDownTestSuite() { services().clear(); }

 private:
  static std::map<StoreKind, std::unique_ptr<Stored>>& services() {
    static std::map<StoreKind, std::unique_ptr<Stored>> all;
    return all;
  }
};

TEST_P(AnswerDropped, HoldsNoMoreThanItDrew) {
  const Case& c = GetParam();
  Stored& s = stored(c.store);
  const Framing framing = framing_of(c.read->listener);
  const Call call = c.read->make(s.id);
  const std::string request = request_bytes(call, c.read->listener);
  const std::string warm_up = request_bytes(probe(c.read->listener), c.read->listener);
  AnswerBuffer answer(kAnswerRoom);
  RawConnection connection(s.service.port(c.read->listener));
  ASSERT_TRUE(connection.send_all(warm_up) && connection.read_answer(framing, answer));
  ASSERT_TRUE(settles_at(s.service.budget(), 0));
  settle_allocations(s.service, c.read->listener);

  const Measured measured = measure_exchange(s.service, connection, framing, request, answer);
  expect_within_what_it_drew(measured);
  EXPECT_EQ(outcome_of(call, c.read->listener, answer.answer()), Outcome::Success)
      << "the answer: " << answer.answer().substr(0, 400);
  EXPECT_GT(measured.answer_bytes, 2 * kWidth);
}

INSTANTIATE_TEST_SUITE_P(Reads, AnswerDropped, ::testing::ValuesIn(every_case()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace corvane::service::peak

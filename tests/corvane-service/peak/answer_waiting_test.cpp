// The HTTP server let go of the budget's count of a request's body once it
// had counted the answer, but kept the body's storage (an empty string
// assigned to it keeps its capacity) until the request's end, after its
// answer was written: a client reading a large answer slowly had the
// process hold the request's body, up to 2 MiB a connection, outside the
// budget for as long as it took (and a connection thread held up after an
// answer kept it past the answer: "1060336 bytes held past the call").
// While an answer waits for its client now, the process holds what the
// budget counts, the connection's allowance and the slack, nothing more.
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corvane-service/net/memory_budget.hpp"
#include "counting_allocator.hpp"
#include "peak_measure.hpp"
#include "peak_service.hpp"
#include "raw_connection.hpp"
#include "wire.hpp"

namespace corvane::service::peak {
namespace {

constexpr std::size_t kBudget = 512 * net::kMiB;
constexpr std::size_t kAnswerRoom = 64 * net::kMiB;
// The text of the braid read, and the white space the request carries in
// front of its batch: a body of 1 MiB whose parsed form is small.
constexpr std::size_t kText = net::kMiB;
// Reads of the braid: past the batch's 8 MiB limit, so that the answer is
// far more than the sockets' buffers hold with the client's kept small.
constexpr int kReads = 12;
constexpr int kClientBuffer = 8 * 1024;

TEST(AnswerWaiting, NothingOfTheRequestIsHeldWhileItsAnswerWaitsForTheClient) {
  PeakService service(StoreKind::Memory, kBudget);
  net::MemoryBudget& budget = service.budget();
  const nlohmann::json created = jsonrpc_result(
      Listener::Http,
      service.exchange(Listener::Http,
                       request_bytes(JsonRpcCall{"braid.create",
                                                 fmt::format(R"({{"data_hash":"sha256:{}","mime_type":"text/plain",)"
                                                             R"("size":3,"description":"{}"}})",
                                                             std::string(64, 'a'), std::string(kText, 'd'))},
                                     Listener::Http)));
  const std::string id = created.at("@id");
  std::string batch(kText, ' ');
  for (int i = 0; i < kReads; ++i) {
    batch += fmt::format(R"({}{{"jsonrpc":"2.0","method":"braid.get","params":{{"id":"{}"}},"id":{}}})",
                         i == 0 ? "[" : ",", id, i);
  }
  batch += "]";
  const std::string request = request_bytes(RestCall{"POST", "/jsonrpc", batch}, Listener::Http);
  const std::string warm_up = request_bytes(probe(Listener::Http), Listener::Http);

  AnswerBuffer answer(kAnswerRoom);
  RawConnection connection(service.port(Listener::Http), kClientBuffer);
  ASSERT_TRUE(connection.send_all(warm_up) && connection.read_answer(Framing::Http, answer));
  ASSERT_TRUE(settles_at(budget, 0)) << "the budget holds " << budget.in_use() << " bytes at rest";
  settle_allocations();

  const std::size_t before = allocator_held();
  ASSERT_TRUE(connection.send_all(request));
  // The answer has begun: the request has run, and its answer's write
  // waits for this client.
  ASSERT_TRUE(connection.read_beginning(answer));
  const std::size_t held = allocator_held() - before;
  const std::size_t counted = budget.in_use();
  EXPECT_LE(held, counted + net::kConnectionAllowance + kSlack) << fmt::format(
      "while its answer waits for the client the process holds {} bytes more than before the request, the "
      "budget counts {}: {} bytes past them, the connection's allowance and the slack",
      held, counted, static_cast<std::ptrdiff_t>(held - counted - net::kConnectionAllowance - kSlack));

  ASSERT_TRUE(connection.read_answer(Framing::Http, answer, true));
  const HttpHead head = http_head(answer.answer());
  EXPECT_EQ(head.status, 200u);
  EXPECT_GT(answer.answer().size() - head.body_at, 8 * net::kMiB);
}

}  // namespace
}  // namespace corvane::service::peak

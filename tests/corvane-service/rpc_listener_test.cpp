#include <future>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "../corvane-store-oskel/temp_dir.hpp"
#include "braid_fixture.hpp"
#include "budget_waits.hpp"
#include "corvane-core/encoding/api.hpp"
#include "corvane-core/trace/capture.hpp"
#include "corvane-service/net/memory_budget.hpp"
#include "corvane-service/rpc/connection.hpp"
#include "corvane-service/rpc/frame.hpp"
#include "corvane-store-oskel/oskel_store.hpp"
#include "rpc_harness.hpp"
#include "rpc_requests.hpp"
#include "slow_reader.hpp"

namespace corvane::service::rpc {
namespace {

using service::testing::eventually;
using service::testing::expect_given_back;
using service::testing::expect_held_within_drawn;
using service::testing::HeapMark;
using service::testing::memory_state;
using service::testing::put_big_braids;
using service::testing::RpcHarness;
using service::testing::run_sync;
using Bytes = std::vector<std::uint8_t>;

using service::testing::liveness;

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes cancel_frame(std::uint64_t id) {
  Bytes out;
  EXPECT_TRUE(append_frame(out, ClientMessage{CancelMessage{{}, id}}));
  return out;
}

Bytes framed(const Bytes& payload) {
  Bytes out(4);
  write_frame_length(out.data(), static_cast<std::uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

const Bytes kTen = {0x0A, 0x00};

// A request payload: tag 0, deadline 10 s, zero trace, then the bytes of
// the identifier and the request as given.
Bytes request_payload(const Bytes& id_and_request) {
  Bytes out = {0x00};
  out.insert(out.end(), kTen.begin(), kTen.end());
  out.insert(out.end(), 18, 0x00);
  out.insert(out.end(), id_and_request.begin(), id_and_request.end());
  return out;
}

std::uint64_t id_of(const tl::expected<ClientResponse, std::string>& r) {
  EXPECT_TRUE(r) << r.error();
  return r ? r->id : 0;
}

using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;

// A plain client socket whose reads give up after 20 s, so a server that
// never answers or never closes fails a test instead of hanging it.
// `receive_buffer` shrinks what the client's side takes before the server
// must wait for it to read.
tcp::socket raw_connection(boost::asio::io_context& io, std::uint16_t port, int receive_buffer = 0) {
  tcp::socket socket(io);
  socket.open(tcp::v4());
  if (receive_buffer > 0) socket.set_option(tcp::socket::receive_buffer_size(receive_buffer));
  timeval limit{20, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  return socket;
}

// Reads until the server closes the connection: the bytes read, or nothing
// when the reads gave up first.
std::optional<std::size_t> read_until_closed(tcp::socket& socket) {
  std::size_t total = 0;
  std::vector<std::uint8_t> chunk(64 * 1024);
  for (;;) {
    boost::system::error_code ec;
    total += socket.read_some(boost::asio::buffer(chunk), ec);
    if (ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset) return total;
    if (ec) return std::nullopt;
  }
}

CorvaneRpcRequest contributions_of_alice() {
  return CorvaneRpcRequest{request::AgentContributions{core::agents::Did("did:key:alice"), std::nullopt}};
}

// The braids attributed to did:key:alice.
CorvaneRpcRequest braids_of_alice() {
  return CorvaneRpcRequest{request::BraidsByAgent{core::agents::Did("did:key:alice")}};
}

// Blocking work of the server that runs only once the test lets it: a
// request that sums an agent's contributions stays running until then.
class HeldPool {
 public:
  [[nodiscard]] boost::asio::any_io_executor executor() { return io_.get_executor(); }
  void release() {
    if (!thread_.joinable()) thread_ = std::thread([this] { io_.run(); });
  }
  ~HeldPool() {
    release();
    work_.reset();
    thread_.join();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
};

TEST(RpcListener, AnswersOverLoopbackWithTheBoundPort) {
  RpcHarness h(memory_state());
  ASSERT_TRUE(h.bound());
  EXPECT_NE(h.port(), 0);
  EXPECT_EQ(h.address(), "127.0.0.1:" + std::to_string(h.port()));
  auto client = h.connect();
  auto answer = client.call(liveness());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(std::get<CorvaneRpcResponse>(answer->body).get<18>());

  // A JSON-valued answer reaches the client as its bytes.
  const auto braid = store::testing::make_braid("json");
  ASSERT_TRUE(run_sync(h.state().store->put(braid, core::memory::unlimited())));
  auto anchored = client.call(CorvaneRpcRequest{request::AnchorBraid{braid.id, "t"}});
  ASSERT_TRUE(anchored) << anchored.error();
  const auto& raw = std::get<RawJsonAnswer>(anchored->body);
  EXPECT_EQ(raw.variant, 13u);
  EXPECT_EQ(raw.bytes.front(), 5);  // five members
}

TEST(RpcListener, DuplicateDeadlineAndCancelRules) {
  RpcHarness h(memory_state());
  auto client = h.connect();
  const auto ten = RelativeDeadline{10, 0};
  // Two requests under one identifier back to back: only the first is answered.
  ASSERT_TRUE(client.send_raw(concat({request_frame(5, liveness(), ten), request_frame(5, liveness(), ten),
                                      request_frame(6, liveness(), ten)})));
  EXPECT_EQ(id_of(client.receive()), 5u);
  EXPECT_EQ(id_of(client.receive()), 6u);

  // A deadline of zero: run, but its answer is discarded.
  ASSERT_TRUE(client.send_raw(concat({request_frame(7, liveness(), RelativeDeadline{0, 0}),
                                      request_frame(8, liveness(), ten)})));
  EXPECT_EQ(id_of(client.receive()), 8u);

  // A cancellation that arrives while its request runs suppresses the
  // answer; one for an identifier already answered changes nothing.
  ASSERT_TRUE(client.send_raw(concat({request_frame(9, liveness(), ten), cancel_frame(9), cancel_frame(8),
                                      cancel_frame(12345), request_frame(10, liveness(), ten)})));
  EXPECT_EQ(id_of(client.receive()), 10u);
}

// More requests than the response queue holds, sent before any answer is
// read: all are answered, in order.
TEST(RpcListener, PipelinedBeyondTheQueue) {
  RpcHarness h(memory_state());
  auto client = h.connect();
  Bytes all;
  for (std::uint64_t id = 1; id <= 250; ++id) {
    const auto f = request_frame(id, liveness(), RelativeDeadline{10, 0});
    all.insert(all.end(), f.begin(), f.end());
  }
  ASSERT_TRUE(client.send_raw(all));
  for (std::uint64_t id = 1; id <= 250; ++id) ASSERT_EQ(id_of(client.receive()), id);
}

// A quick request sent in the same write as a slow one was answered only
// after the slow one had run: finished answers stayed in the connection
// while more input waited.
TEST(RpcListener, AnswerLeavesBeforeTheNextRequestRuns) {
  HeldPool held;
  RpcHarness h(memory_state(), {}, held.executor());
  ASSERT_TRUE(run_sync(h.state().store->put(store::testing::make_braid("slow"), core::memory::unlimited())));
  auto client = h.connect();
  const auto ten = RelativeDeadline{10, 0};
  ASSERT_TRUE(client.send_raw(concat({request_frame(1, liveness(), ten), request_frame(2, contributions_of_alice(), ten)})));
  auto quick = std::async(std::launch::async, [&client] { return client.receive(); });
  const bool answered_first = quick.wait_for(20s) == std::future_status::ready;
  held.release();
  EXPECT_TRUE(answered_first) << "the quick answer waited for the slow request";
  EXPECT_EQ(id_of(quick.get()), 1u);
  EXPECT_EQ(id_of(client.receive()), 2u);
}

// A connection that sent nothing, or part of a frame, was held open for
// ever; time spent running a request must not count against the client.
TEST(RpcListener, ClosesAConnectionThatKeepsItWaiting) {
  HeldPool held;
  RpcListenerOptions options;
  options.connection.client_wait = 300ms;
  RpcHarness h(memory_state(), options, held.executor());
  ASSERT_TRUE(run_sync(h.state().store->put(store::testing::make_braid("slow"), core::memory::unlimited())));
  const Bytes whole = request_frame(1, liveness(), RelativeDeadline{10, 0});
  struct Case {
    const char* what;
    Bytes bytes;
    bool answered;  // whether an answer comes before the close
  };
  const Case cases[] = {
      {"nothing sent", {}, false},
      {"part of a length field", {0x00, 0x00}, false},
      {"part of a payload", Bytes(whole.begin(), whole.end() - 1), false},
      {"idle after an answer", whole, true},
  };
  boost::asio::io_context io;
  for (const auto& c : cases) {
    auto socket = raw_connection(io, h.port());
    boost::asio::write(socket, boost::asio::buffer(c.bytes));
    const auto read = read_until_closed(socket);
    ASSERT_TRUE(read) << c.what << ": still open";
    EXPECT_EQ(*read > 0, c.answered) << c.what;
  }

  // A request that runs for longer than the limit is still answered, and a
  // client that keeps sending within the limit keeps its connection.
  auto client = h.connect();
  ASSERT_TRUE(client.send(contributions_of_alice()));
  std::this_thread::sleep_for(900ms);
  held.release();
  EXPECT_EQ(id_of(client.receive()), 1u);
  const auto busy_until = std::chrono::steady_clock::now() + 4 * options.connection.client_wait;
  while (std::chrono::steady_clock::now() < busy_until) ASSERT_TRUE(client.call(liveness()));
}

// A client that sent requests and never read their answers made the server
// keep up to a hundred of them, 8 MiB each. The unwritten answer stops the
// connection's reading, and a client that takes none within the limit has
// its connection closed.
TEST(RpcListener, ClientThatReadsNothingStopsItsConnection) {
  RpcListenerOptions options;
  options.connection.client_wait = 300ms;
  RpcHarness h(memory_state(), options);
  // Seven braids of 1 MiB each: one answer of about 7 MiB, more than the
  // socket buffers on both sides hold while the client reads nothing.
  ASSERT_NO_FATAL_FAILURE(put_big_braids(h.state(), 7));
  const core::trace::Capture capture(core::trace::Level::info);
  boost::asio::io_context io;
  auto socket = raw_connection(io, h.port(), 4096);
  Bytes requests;
  for (std::uint64_t id = 1; id <= 10; ++id) {
    const auto f = request_frame(id, braids_of_alice(), RelativeDeadline{10, 0});
    requests.insert(requests.end(), f.begin(), f.end());
  }
  boost::asio::write(socket, boost::asio::buffer(requests));
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (capture.matching("the client took no answer within the time limit").empty() &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(capture.matching("the client took no answer within the time limit").empty());
  // The first answer waits for the client; the second request was read but
  // is never run.
  EXPECT_EQ(capture.matching("CompleteRequest").size(), 1u);
  EXPECT_TRUE(read_until_closed(socket));
  EXPECT_TRUE(h.connect().call(liveness()));
}

// The client's time limit covered writing a whole answer, so a client that
// read more slowly than an answer's size per limit never got it. The limit
// runs from the last write that made progress: a client that keeps reading
// gets its answer whole; one that stops for the limit is closed.
TEST(RpcListener, AClientThatKeepsReadingGetsALargeAnswerOneThatStopsIsClosed) {
  RpcListenerOptions options;
  // Long enough that a busy machine does not stall a steady reader for it.
  options.connection.client_wait = 2s;
  RpcHarness h(memory_state(), options);
  // Six braids of 1 MiB each: an answer of about 6 MiB, more than the
  // sockets' buffers hold and several limits' worth of reading at 128 KiB
  // per 100 ms.
  ASSERT_NO_FATAL_FAILURE(put_big_braids(h.state(), 6));
  const auto request = request_frame(1, braids_of_alice(), RelativeDeadline{60, 0});
  boost::asio::io_context io;
  {
    SCOPED_TRACE("reads steadily");
    auto socket = service::testing::small_window_connection(io, h.port());
    boost::asio::write(socket, boost::asio::buffer(request));
    const auto head = service::testing::read_slowly(socket, 4, 4, 0ms);
    ASSERT_EQ(head.bytes.size(), 4u);
    const std::size_t length = read_frame_length(reinterpret_cast<const std::uint8_t*>(head.bytes.data()));
    ASSERT_GT(length, 6u << 20);
    const auto body = service::testing::read_slowly(socket, length, 128 * 1024, 100ms);
    ASSERT_FALSE(body.closed) << "closed after " << body.bytes.size() << " of " << length << " bytes";
    const Bytes payload(body.bytes.begin(), body.bytes.end());
    auto answer = decode_client_response(payload);
    ASSERT_TRUE(answer) << answer.error().to_string();
    EXPECT_EQ(answer->id, 1u);
    const auto& outcome = std::get<CorvaneRpcResponse>(answer->body).get<10>();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->size(), 6u);
  }
  {
    SCOPED_TRACE("stops reading");
    auto socket = service::testing::small_window_connection(io, h.port());
    boost::asio::write(socket, boost::asio::buffer(request));
    const auto part = service::testing::read_slowly(socket, 256 * 1024, 256 * 1024, 100ms);
    ASSERT_FALSE(part.closed);
    std::this_thread::sleep_for(4 * options.connection.client_wait);
    const auto rest = service::testing::read_to_end(socket);
    EXPECT_LT(part.bytes.size() + rest.size(), std::size_t{6} << 20);
  }
  EXPECT_TRUE(h.connect().call(liveness()));
}

TEST(RpcListener, HalfCloseStillAnswers) {
  RpcHarness h(memory_state());
  auto client = h.connect();
  ASSERT_TRUE(client.send(liveness()));
  ASSERT_TRUE(client.send(liveness()));
  client.shutdown_send();
  EXPECT_EQ(id_of(client.receive()), 1u);
  EXPECT_EQ(id_of(client.receive()), 2u);
  auto end = client.receive();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), "closed");
}

// Each bad input ends its own connection without an answer; a connection
// opened before it and one opened after it keep working.
TEST(RpcListener, BadInputClosesOnlyItsConnection) {
  RpcHarness h(memory_state());
  auto bystander = h.connect();
  ASSERT_TRUE(bystander.call(liveness()));

  Bytes over_limit(4);
  write_frame_length(over_limit.data(), kMaxFramePayload + 1);
  const Bytes good = request_payload({0x01, 0x12});
  Bytes leftover = good;
  leftover.push_back(0x00);
  Bytes truncated = framed(good);
  truncated.resize(truncated.size() - 2);
  // CreateMetaBraid claiming four billion members in a few bytes.
  const Bytes forged_count = request_payload({0x01, 0x0C, 0xFC, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 'a'});
  // ProvenanceGraph by hash "b", depth 3, include_activities byte 2.
  const Bytes bool_two = request_payload({0x01, 0x05, 0x01, 0x01, 'b', 0x00, 0x03, 0x02});
  const Bytes bad_utf8 = request_payload({0x01, 0x01, 0x02, 0xC3, 0x28});
  Bytes overflow = {0x00, 0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC, 0x00, 0xCA, 0x9A, 0x3B};
  overflow.insert(overflow.end(), 18, 0x00);
  overflow.insert(overflow.end(), {0x01, 0x12});

  struct Case {
    const char* what;
    Bytes bytes;
    bool half_close;
  };
  const Case cases[] = {
      {"length above 8 MiB", over_limit, false},
      {"truncated frame", truncated, true},
      {"leftover bytes", framed(leftover), false},
      {"variant index 21", framed(request_payload({0x01, 0x15})), false},
      {"bool byte 2", framed(bool_two), false},
      {"invalid UTF-8", framed(bad_utf8), false},
      {"count beyond the bytes", framed(forged_count), false},
      {"overflowing deadline", framed(overflow), false},
  };
  for (const auto& c : cases) {
    auto client = h.connect();
    ASSERT_TRUE(client.send_raw(c.bytes)) << c.what;
    if (c.half_close) client.shutdown_send();
    EXPECT_FALSE(client.receive()) << c.what;
    auto after = h.connect();
    EXPECT_TRUE(after.call(liveness())) << c.what;
  }
  EXPECT_TRUE(bystander.call(liveness()));
}

// An answer too large for a frame is answered as an internal error.
TEST(RpcListener, OversizedAnswerBecomesInternalError) {
  RpcHarness h(memory_state());
  ASSERT_NO_FATAL_FAILURE(put_big_braids(h.state(), 9));
  auto client = h.connect();
  auto answer = client.call(braids_of_alice());
  ASSERT_TRUE(answer) << answer.error();
  const auto& outcome = std::get<CorvaneRpcResponse>(answer->body).get<10>();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), RpcError::internal("response exceeds 8 MiB frame limit"));
  EXPECT_TRUE(client.call(liveness()));
}

// A request frame of about 7 MiB whose answer is small.
Bytes large_frame(std::uint64_t id) {
  const core::agents::Did agent("did:key:" + std::string(7 * net::kMiB, 'a'));
  return request_frame(id, CorvaneRpcRequest{request::BraidsByAgent{agent}}, RelativeDeadline{60, 0});
}

// Listener options whose connections draw on `budget` and wait on their
// clients for `client_wait`.
RpcListenerOptions drawing_on(std::shared_ptr<net::MemoryBudget> budget, std::chrono::seconds client_wait) {
  RpcListenerOptions options;
  options.connection.memory = std::move(budget);
  options.connection.client_wait = client_wait;
  return options;
}

// What a frame draws from the budget once its head is read: room for the
// whole frame and one more read, and the request decoded from it, taken to
// be as large as its payload and 64 KiB until measured; past the
// connection's own allowance.
std::size_t cost_of(const Bytes& frame) {
  return frame.size() + 64 * 1024 + (frame.size() - kFrameHeaderSize) + 64 * 1024 - net::kConnectionAllowance;
}

// Every connection could hold a whole 8 MiB frame, so many connections
// held as many times that, without bound. Frames past the allowance now
// draw on one budget before their bodies are read: the ones that do not fit
// wait, with their reading paused, and are served as the others finish,
// while small requests from other clients are answered all the same.
TEST(RpcListener, LargeFramesWaitForTheMemoryBudget) {
  auto budget = net::MemoryBudget::create(net::kMinimumMemoryBudget);
  // The waiting connection waits on the others' requests too: generous, for
  // a busy machine.
  RpcHarness h(memory_state(), drawing_on(budget, 120s));
  const std::vector<Bytes> frames = {large_frame(1), large_frame(2), large_frame(3)};
  const HeapMark mark;
  constexpr std::size_t kPart = 128 * 1024;  // more than the allowance
  std::vector<RpcClient> clients;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    clients.push_back(h.connect());
    ASSERT_TRUE(clients[i].send_raw(Bytes(frames[i].begin(), frames[i].begin() + kPart)));
    if (i < 2) {
      ASSERT_TRUE(eventually([&] { return budget->in_use() >= (i + 1) * cost_of(frames[0]); })) << i;
    }
  }
  // Two frames fit in the budget; the third waits for it.
  ASSERT_TRUE(eventually([&] { return budget->waiting() == 1; }));
  EXPECT_EQ(budget->in_use(), cost_of(frames[0]) + cost_of(frames[1]));

  auto small = h.connect();
  EXPECT_TRUE(small.call(liveness()));

  auto finish = [&](std::size_t i) {
    ASSERT_TRUE(clients[i].send_raw(Bytes(frames[i].begin() + kPart, frames[i].end())));
    EXPECT_EQ(id_of(clients[i].receive()), i + 1);
  };
  service::testing::finish_first_then_waiting(*budget, frames.size(), finish, mark, frames.size() + 1,
                                              kConnectionOutsideBudget);
}

// The error an answer carries; none for a success or a probe.
std::optional<RpcError> error_in(const ClientResponse& answer) {
  const auto* response = std::get_if<CorvaneRpcResponse>(&answer.body);
  if (!response) return std::nullopt;
  return std::visit(
      [](const auto& tagged) -> std::optional<RpcError> {
        if constexpr (requires { tagged.value.error(); }) {
          if (!tagged.value) return tagged.value.error();
        }
        return std::nullopt;
      },
      response->value);
}

// A request frame of about 100 KiB, more than the connection's allowance,
// whose decoded form is many times its size: a meta-braid of 100,000 empty
// braid identifiers.
Bytes many_members_frame(std::uint64_t id) {
  const std::vector<core::types::BraidId> ids(100'000, core::types::BraidId(std::string()));
  return request_frame(id, CorvaneRpcRequest{request::CreateMetaBraid{ids, core::braid::SummaryType::Custom{"c"}}},
                       RelativeDeadline{60, 0});
}

// A reservation the budget refused closed the connection without an
// answer: the room to read a large frame (and its decoded form as
// estimated) when none came within the client's time, and the room for its
// decoded form once measured, when none came in time or the wait could
// never end behind a waiter ahead. Each is now the typed "server busy"
// error answered to the identifier and operation read from the frame's
// head, and the connection goes on: the rest of a frame refused unread is
// dropped as it arrives, holding nothing.
TEST(RpcListener, ARefusedReservationIsAnsweredBusyAndTheConnectionGoesOn) {
  enum class Others {
    HoldAll,            // the whole budget, from before the frame arrives
    LeaveTheFrameOnly,  // all but what holding the frame draws
    WaitAheadHolding,   // nothing, but wait ahead once the frame is held
  };
  const Bytes large = large_frame(1);
  const Bytes many = many_members_frame(1);
  const struct {
    const char* what;
    const Bytes& frame;
    std::size_t operation;  // of the frame's request, and of its answer
    Others others;
  } cases[] = {
      {"the room to read the frame, none in time", large, 10, Others::HoldAll},
      {"the room for its decoded form, none in time", many, 12, Others::LeaveTheFrameOnly},
      {"the room for its decoded form, behind a waiter it could never be served after", many, 12,
       Others::WaitAheadHolding},
  };
  const Bytes next = request_frame(2, liveness(), RelativeDeadline{60, 0});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto budget = net::MemoryBudget::create(net::kMinimumMemoryBudget);
    RpcHarness h(memory_state(), drawing_on(budget, 2s));
    const HeapMark mark;
    std::optional<net::MemoryBudget::Grant> held;
    std::optional<service::testing::HolderAhead> ahead;
    if (c.others == Others::HoldAll) held = budget->try_acquire(budget->limit());
    if (c.others == Others::LeaveTheFrameOnly) held = budget->try_acquire(budget->limit() - cost_of(c.frame));
    ASSERT_TRUE(c.others == Others::WaitAheadHolding || held.has_value());
    auto client = h.connect();
    constexpr std::size_t kPart = 80 * 1024;  // more than the allowance, less than the frame
    ASSERT_TRUE(client.send_raw(Bytes(c.frame.begin(), c.frame.begin() + kPart)));
    if (c.others == Others::WaitAheadHolding) {
      ASSERT_TRUE(eventually([&] { return budget->in_use() == cost_of(c.frame); }));
      // It needs more than is free, and holds enough that nothing holding
      // the frame could be served behind it.
      ahead.emplace(budget, budget->limit() - cost_of(c.frame) + 64 * 1024, 64 * 1024);
      ASSERT_TRUE(eventually([&] { return budget->waiting() == 1; }));
    }
    ASSERT_TRUE(client.send_raw(concat({Bytes(c.frame.begin() + kPart, c.frame.end()), next})));
    const auto refused = client.receive();
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_EQ(refused->id, 1u);
    ASSERT_TRUE(std::holds_alternative<CorvaneRpcResponse>(refused->body));
    EXPECT_EQ(std::get<CorvaneRpcResponse>(refused->body).index(), c.operation);
    EXPECT_EQ(error_in(*refused), RpcError::internal("server busy, retry later"));
    const auto answered = client.receive();
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(answered->id, 2u);
    EXPECT_TRUE(std::get<CorvaneRpcResponse>(answered->body).get<18>());
    held.reset();
    ahead.reset();
    expect_given_back(*budget);
    expect_held_within_drawn(mark, *budget, 1, kConnectionOutsideBudget);
  }
}

// An answer was charged only once its frame was about to be written, and
// one too large for a frame not at all, though built in full. What an
// answer holds is now held from when it is built: the braids of the
// in-memory store it copies share their texts with the store, so it holds
// little itself, and its frame is held before it is encoded. A frame too
// large is never built.
TEST(RpcListener, LargeAnswersAreHeldFromWhenTheyAreBuilt) {
  const struct {
    const char* what;
    int braids;         // of 1 MiB each, all in the answer
    bool fits_a_frame;  // else the answer is an internal error
    std::size_t least;  // the budget's peak at least
    std::size_t most;   // and at most
  } cases[] = {
      {"an answer that fits a frame", 6, true, 6 * net::kMiB - net::kConnectionAllowance, 7 * net::kMiB},
      {"an answer too large for a frame", 9, false, 0, net::kMiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto budget = net::MemoryBudget::create(net::kMinimumMemoryBudget);
    RpcHarness h(memory_state(), drawing_on(budget, 30s));
    ASSERT_NO_FATAL_FAILURE(put_big_braids(h.state(), c.braids));
    auto client = h.connect();
    auto answer = client.call(braids_of_alice());
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(static_cast<bool>(std::get<CorvaneRpcResponse>(answer->body).get<10>()), c.fits_a_frame);
    EXPECT_GE(budget->peak(), c.least);
    EXPECT_LE(budget->peak(), c.most);
    EXPECT_TRUE(eventually([&] { return budget->in_use() == 0; })) << budget->in_use();
  }
}

// An answer was built in full whatever it held: a small request's answer of
// every braid took the process far past its budget. It now draws as it
// grows, and one the budget cannot hold is refused: the typed error "server
// busy" when the budget is spent elsewhere (its frame, here), the
// invalid-input error naming what it needed past the whole budget when
// nothing else holds any (the page the persistent store reads for it),
// since no retry could pass; that one was answered "busy" too. Small answers
// on the same connection are answered all the same. The query is refused
// because it drew the budget to its end (its peak comes within one braid of
// the limit), not for any other reason; it reads 40 MiB of records, so it
// runs under a deadline that fits a loaded sanitizer build.
TEST(RpcListener, AnAnswerTheBudgetCannotHoldIsServerBusy) {
  const struct {
    const char* what;
    bool persistent;
    int braids;              // of 1 MiB each
    std::size_t held_by_others;  // of the budget, while the query runs
    bool busy;                   // else past the whole budget
  } cases[] = {
      {"the page the persistent store reads", true, 40, 0, false},
      {"the frame of an answer from the in-memory store", false, 6, net::kMinimumMemoryBudget - 2 * net::kMiB, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    store_oskel::testing::TempDir dir;
    boost::asio::thread_pool pool(2);
    app::AppState state = memory_state();
    if (c.persistent) {
      app::AppOptions options;
      options.env = service::testing::env_of({});
      state = app::AppState::with_store(
          std::make_shared<const backend::BraidBackend>(backend::BraidBackend::persistent(
              store_oskel::open_braid_store(dir.file("braids.oskel")).value(), pool.get_executor())),
          core::agents::Did("did:ambrel:test"), options);
    }
    ASSERT_NO_FATAL_FAILURE(put_big_braids(state, c.braids));
    auto budget = net::MemoryBudget::create(net::kMinimumMemoryBudget);
    auto others = budget->try_acquire(c.held_by_others);
    ASSERT_TRUE(others);
    {
      RpcHarness h(state.clone(), drawing_on(budget, 120s), pool.get_executor());
      auto client = h.connect();
      store::QueryFilter every;
      every.limit = 100'000'000;
      ASSERT_TRUE(client.send(CorvaneRpcRequest{request::QueryBraids{every, store::QueryOrder::NewestFirst}}, 120s));
      auto answer = client.receive();
      ASSERT_TRUE(answer) << answer.error();
      const auto& page = std::get<CorvaneRpcResponse>(answer->body).get<3>();
      ASSERT_FALSE(page);
      if (c.busy) {
        EXPECT_EQ(page.error(), RpcError::internal("server busy, retry later"));
      } else {
        EXPECT_EQ(page.error().kind, RpcError::Kind::InvalidInput) << page.error().message;
        EXPECT_GT(service::testing::needed_figure(page.error().message), budget->limit()) << page.error().message;
      }
      EXPECT_GT(budget->peak(), budget->limit() - 4 * net::kMiB);
      EXPECT_TRUE(client.call(liveness()));
      EXPECT_TRUE(eventually([&] { return budget->in_use() == c.held_by_others; })) << budget->in_use();
      // The pool's jobs end before the listener's context, which they hand
      // their results to, goes.
      (void)h.stop();
      pool.join();
    }
  }
}

// A frame was decoded before anything counted what decoding builds: a frame
// of 8 MiB holding millions of empty braid identifiers decodes into more
// than a GiB. Its decoded form is now counted from its bytes and held before
// it is decoded: waited for when it fits in the budget, refused with the
// typed error, with nothing built, when it and its frame are more than the
// budget. The error names what they would draw together, which passes the
// budget: it named the decoded form alone, a figure below the budget when
// the frame held the rest.
TEST(RpcListener, AFramesDecodedFormIsHeldBeforeItIsDecoded) {
  const struct {
    const char* what;
    std::size_t ids;  // braid identifiers in a meta-braid request
    bool refused;
    std::size_t id_length = 0;
  } cases[] = {
      {"a decoded form larger than the budget is refused", 1'000'000, true},
      {"a decoded form within the budget, but not beside its frame, is refused", 375'000, true, 15},
      // Its decoded form is several times the connection's allowance, and
      // the meta-braid made of it is small enough for any store to keep: it
      // is created.
      {"a decoded form many times its frame is held, then decoded", 10'000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto budget = net::MemoryBudget::create(net::kMinimumMemoryBudget);
    RpcHarness h(memory_state(), drawing_on(budget, 30s));
    auto client = h.connect();
    const std::vector<core::types::BraidId> ids(c.ids, core::types::BraidId(std::string(c.id_length, 'i')));
    const Bytes frame = request_frame(
        1, CorvaneRpcRequest{request::CreateMetaBraid{ids, core::braid::SummaryType::Custom{"c"}}},
        RelativeDeadline{60, 0});
    const std::size_t decoded =
        core::encoding::decoded_footprint<ClientMessage>(std::span(frame).subspan(kFrameHeaderSize)).value();
    ASSERT_GT(decoded, c.id_length == 0 ? 20 * frame.size() : 4 * frame.size());
    if (c.id_length != 0) {
      ASSERT_LT(decoded, budget->limit()) << "the decoded form alone fits";
    }
    ASSERT_TRUE(client.send_raw(frame));
    const auto answer = client.receive();
    ASSERT_TRUE(answer) << answer.error();
    const auto& created = std::get<CorvaneRpcResponse>(answer->body).get<12>();
    if (c.refused) {
      ASSERT_FALSE(created);
      EXPECT_EQ(created.error().kind, RpcError::Kind::InvalidInput);
      EXPECT_GT(service::testing::needed_figure(created.error().message), budget->limit())
          << created.error().message;
      // Nothing decoded: the budget held what the frame's head reserved, no more.
      EXPECT_LE(budget->peak(), cost_of(frame));
    } else {
      ASSERT_TRUE(created) << created.error().message;
      EXPECT_EQ(created->was_derived_from.size(), c.ids);
      EXPECT_EQ(created->was_derived_from.front(),
                core::entities::EntityReference(core::entities::EntityReference::ById{ids.front()}));
      ASSERT_GT(decoded, 4 * net::kConnectionAllowance);
      EXPECT_GE(budget->peak(), decoded - net::kConnectionAllowance);
    }
    expect_given_back(*budget);
  }
}

// The identifiers of the answers read until the server closes the
// connection, in order; nothing when the reads gave up first.
std::optional<std::vector<std::uint64_t>> answers_until_closed(tcp::socket& socket) {
  Bytes all;
  std::vector<std::uint8_t> chunk(64 * 1024);
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = socket.read_some(boost::asio::buffer(chunk), ec);
    all.insert(all.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    if (ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset) break;
    if (ec) return std::nullopt;
  }
  std::vector<std::uint64_t> ids;
  for (std::size_t at = 0; at + kFrameHeaderSize <= all.size();) {
    const std::size_t size = read_frame_length(all.data() + at);
    const auto answer = decode_client_response(std::span(all).subspan(at + kFrameHeaderSize, size));
    EXPECT_TRUE(answer) << answer.error().to_string();
    if (answer) ids.push_back(answer->id);
    at += kFrameHeaderSize + size;
  }
  return ids;
}

// Connections already open went on after the shutdown, each for as long as
// its client kept sending: clients looping requests kept the service alive
// for ever. At shutdown a connection now stops reading requests. One idle,
// holding part of a frame or waiting for the memory budget is closed at
// once; one running a request writes its answer and closes, without running
// the request sent behind it. The listener waits for them all, within its
// drain, and takes no new connection.
TEST(RpcListener, AtShutdownEveryConnectionClosesOnceItsRequestInFlightIsAnswered) {
  HeldPool held;
  auto budget = net::MemoryBudget::create(net::kMinimumMemoryBudget);
  RpcHarness h(memory_state(), drawing_on(budget, 30s), held.executor());
  ASSERT_TRUE(run_sync(h.state().store->put(store::testing::make_braid("alice"), core::memory::unlimited())));
  const auto ten = RelativeDeadline{10, 0};
  const Bytes quick = request_frame(1, liveness(), ten);
  // A frame larger than the connection's allowance, of which its head and a
  // little more are sent: it waits for the budget, which others hold.
  const Bytes large = request_frame(
      3, CorvaneRpcRequest{request::CreateMetaBraid{std::vector<core::types::BraidId>(100'000, core::types::BraidId("m")),
                                                    core::braid::SummaryType::Custom{"c"}}},
      ten);
  ASSERT_GT(large.size(), 2 * net::kConnectionAllowance);
  auto others = budget->try_acquire(budget->limit());
  ASSERT_TRUE(others);
  struct Case {
    const char* what;
    Bytes bytes;
    std::vector<std::uint64_t> answered_before;  // read before the shutdown
    std::vector<std::uint64_t> answered_after;   // read after it, before the close
  };
  const Case cases[] = {
      {"nothing sent", {}, {}, {}},
      {"idle after an answer", quick, {1}, {}},
      {"part of a frame", Bytes(quick.begin(), quick.end() - 1), {}, {}},
      {"waiting for the budget", Bytes(large.begin(), large.begin() + 4096), {}, {}},
      {"a request running, another sent behind it",
       concat({request_frame(2, contributions_of_alice(), ten), request_frame(4, liveness(), ten)}), {}, {2}},
  };
  boost::asio::io_context io;
  std::vector<tcp::socket> sockets;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sockets.push_back(raw_connection(io, h.port()));
    boost::asio::write(sockets.back(), boost::asio::buffer(c.bytes));
    for (const std::uint64_t id : c.answered_before) {
      Bytes header(kFrameHeaderSize);
      boost::asio::read(sockets.back(), boost::asio::buffer(header));
      Bytes payload(read_frame_length(header.data()));
      boost::asio::read(sockets.back(), boost::asio::buffer(payload));
      EXPECT_EQ(decode_client_response(payload).value().id, id);
    }
  }
  ASSERT_TRUE(eventually([&] { return budget->waiting() == 1 && backend::jobs_in_flight() == 1; }));

  h.begin_stop();
  for (std::size_t i = 0; i + 1 < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    const auto answers = answers_until_closed(sockets[i]);
    ASSERT_TRUE(answers) << "still open";
    EXPECT_EQ(*answers, cases[i].answered_after);
  }
  EXPECT_TRUE(eventually([&] { return budget->waiting() == 0; }));
  held.release();
  const auto last = answers_until_closed(sockets.back());
  ASSERT_TRUE(last) << "still open";
  EXPECT_EQ(*last, cases[std::size(cases) - 1].answered_after);

  const auto stopped = h.stop();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*stopped, 0u);  // every connection ended within the drain
  EXPECT_FALSE(RpcClient::connect("127.0.0.1", h.port()));
}

// A connection whose request runs past the drain is left to the end of the
// process: the listener stops waiting for it, and says it is still open.
TEST(RpcListener, TheDrainIsBoundedAndCountsTheConnectionsLeftOpen) {
  HeldPool held;
  RpcListenerOptions options;
  options.drain = 200ms;
  RpcHarness h(memory_state(), options, held.executor());
  ASSERT_TRUE(run_sync(h.state().store->put(store::testing::make_braid("alice"), core::memory::unlimited())));
  auto client = h.connect();
  ASSERT_TRUE(client.send(contributions_of_alice()));
  ASSERT_TRUE(eventually([] { return backend::jobs_in_flight() == 1; }));
  const auto stopped = h.stop();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*stopped, 1u);
  held.release();
  // Its answer is still written, and then the connection is closed.
  EXPECT_EQ(id_of(client.receive()), 1u);
  EXPECT_FALSE(client.receive());
}

// With the gate enforced the typed RPC, which the gate does not guard,
// must not be reachable from other hosts.
TEST(RpcListener, EnforcedGateRefusesNonLoopbackBind) {
  RpcHarness h(memory_state({{"CORVANE_AUTH_MODE", "strict"}}), "0.0.0.0");
  EXPECT_FALSE(h.bound());
  auto result = h.stop();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().to_string().starts_with("internal error: rpc bind failed: ")) << result.error();

  RpcHarness loopback(memory_state({{"CORVANE_AUTH_MODE", "strict"}}));
  EXPECT_TRUE(loopback.bound());
}

TEST(RpcListener, BindFailureIsReturned) {
  RpcHarness first(memory_state());
  ASSERT_TRUE(first.bound());
  boost::asio::io_context io;
  auto state = memory_state();
  auto result = run_sync(run_rpc_server(CorvaneServer::from_app_state(state, io.get_executor()),
                                        ListenAddress{"127.0.0.1", first.port()}, net::ShutdownWatch{}));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().to_string().starts_with("internal error: rpc bind failed: ")) << result.error();
  EXPECT_TRUE(ListenAddress::parse("[::1]:8080"));
  EXPECT_FALSE(ListenAddress::parse("::1:8080"));
  EXPECT_FALSE(ListenAddress::parse("127.0.0.1:65536"));
  EXPECT_EQ(ListenAddress::parse("127.0.0.1:0")->to_string(), "127.0.0.1:0");
}

}  // namespace
}  // namespace corvane::service::rpc

// The newline-delimited JSON-RPC listener spoken to over real loopback
// sockets: framing, the answers it builds itself, the line limit, the peer's
// half-close, a broken connection beside a good one, shutdown, and the limits
// in time and number that keep hostile clients from holding the server.
#include <algorithm>
#include <atomic>
#include <array>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane-service/backend/jobs_in_flight.hpp"
#include "corvane-service/listener/tcp_jsonrpc_listener.hpp"
#include "corvane-service/net/memory_budget.hpp"
#include "../budget_waits.hpp"
#include "../held_store.hpp"
#include "../rpc_harness.hpp"
#include "../slow_reader.hpp"
#include "log_capture.hpp"

namespace corvane::service::listener {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using service::testing::eventually;
using service::testing::expect_given_back;
using service::testing::expect_held_within_drawn;
using service::testing::HeapMark;
using testing::LogCapture;

// A listener on 127.0.0.1 with a port the system chose, served on a thread
// of its own; stopped through its shutdown flag.
class TcpJsonRpc : public ::testing::Test {
 protected:
  void SetUp() override {
    flag_ = std::make_unique<server::ShutdownFlag>();
    auto bound = bind_tcp_jsonrpc(ioc_.get_executor(), cli::SocketAddr{"127.0.0.1", false, 0});
    ASSERT_TRUE(bound) << bound.error().to_string();
    port_ = bound->local_endpoint().port();
    asio::co_spawn(ioc_, run_tcp_jsonrpc_listener(std::move(*bound), state_.clone(), flag_->reader(), options_),
                   [this](std::exception_ptr, tl::expected<std::size_t, error::ServiceError> left) {
                     if (left) left_open_ = *left;
                     ended_.set_value();
                   });
    thread_ = std::thread([this] { ioc_.run(); });
  }

  void TearDown() override {
    stop();
    ioc_.stop();  // connection tasks still open
    thread_.join();
  }

  // Writes true to the flag and waits until the accept loop has ended.
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    flag_->write(true);
    ended_.get_future().wait();
  }

  tcp::socket connect() {
    tcp::socket s(client_);
    s.connect({asio::ip::make_address("127.0.0.1"), port_});
    return s;
  }

  // Every byte until the server closes the connection, split at its line
  // feeds; the text after the last line feed is the last element (empty when
  // the text ends with one).
  static std::vector<std::string> lines_until_close(tcp::socket& s) {
    std::string all;
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(all), ec);
    std::vector<std::string> lines;
    std::size_t at = 0;
    for (auto nl = all.find('\n'); nl != std::string::npos; nl = all.find('\n', at)) {
      lines.push_back(all.substr(at, nl - at));
      at = nl + 1;
    }
    lines.push_back(all.substr(at));
    return lines;
  }

  // Whether a captured log line satisfies `match`, waiting for the connection
  // task that writes it (it logs after its socket is closed).
  template <class Match>
  bool eventually_logged(Match match) {
    for (int i = 0; i < 500; ++i) {
      for (const auto& line : logs_.lines()) {
        if (match(line)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  static std::string read_line(tcp::socket& s, std::string& buffer) {
    asio::read_until(s, asio::dynamic_buffer(buffer), '\n');
    const auto nl = buffer.find('\n');
    std::string line = buffer.substr(0, nl);
    buffer.erase(0, nl + 1);
    return line;
  }

  TcpListenerOptions options_;
  app::AppState state_ = app::AppState::new_memory(core::agents::Did("did:ambrel:test"));
  LogCapture logs_;
  asio::io_context ioc_;
  asio::io_context client_;
  std::unique_ptr<server::ShutdownFlag> flag_;
  std::promise<void> ended_;
  std::optional<std::size_t> left_open_;  // what the listener answered, once it has
  bool stopped_ = false;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

bool is_parse_error(const std::string& line) {
  return line.starts_with(R"({"error":{"code":-32700,"message":"Parse error: )") &&
         line.ends_with(R"("},"id":null,"jsonrpc":"2.0"})");
}

TEST_F(TcpJsonRpc, PipelinedLinesAreAnsweredInOrderAndTheLastUnterminatedLineAfterTheHalfClose) {
  auto s = connect();
  // Written at once; each line below gets the answer in the same row of
  // `expected`, or none.
  const std::string input =
      "\n"                                                             // blank: no answer
      " \t \r\n"                                                       // white space only: no answer
      "{\n"                                                            // not JSON
      R"({"a":1}{"b":2})" "\n"                                         // trailing characters
      R"({"jsonrpc":"1.0","method":"braid.get","id":7})" "\n"          // wrong version
      R"({"jsonrpc":"1.0","method":"braid.get"})" "\n"                 // notification: nothing
      R"({"jsonrpc":"2.0"})" "\n"                                      // no id, no method: still -32700
      R"({"jsonrpc":"2.0","method":"NO.Such","id":null})" "\n"         // unknown method, id null
      R"([{"jsonrpc":"2.0","method":"braid.query","id":1}])" "\n"      // an array is not a batch
      R"({"jsonrpc":"2.0","method":"BRAID.QUERY","params":{"filter":{}},"id":"x"})" "\r\n"  // capitals, CRLF
      R"({"jsonrpc":"2.0","method":"braid.query","params":{"filter":{}},"id":9})";          // unterminated
  asio::write(s, asio::buffer(input));
  s.shutdown(tcp::socket::shutdown_send);
  const auto lines = lines_until_close(s);
  ASSERT_EQ(lines.size(), 9u);

  EXPECT_TRUE(is_parse_error(lines[0])) << lines[0];
  EXPECT_TRUE(is_parse_error(lines[1])) << lines[1];
  auto version = nlohmann::json::parse(lines[2]);
  EXPECT_EQ(version["error"]["code"], -32600);
  EXPECT_EQ(version["error"]["message"], "Invalid JSON-RPC version, expected \"2.0\"");
  EXPECT_EQ(version["id"], 7);
  // A JSON value that is not a request: answered by the response writer.
  EXPECT_EQ(lines[3],
            R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: missing field `method`"},"id":null})");
  auto unknown = nlohmann::json::parse(lines[4]);
  EXPECT_EQ(unknown["error"]["code"], -32601);
  EXPECT_EQ(unknown["error"]["message"], "Method not found: NO.Such");
  EXPECT_TRUE(unknown.contains("id") && unknown["id"].is_null()) << lines[4];
  EXPECT_EQ(lines[5], R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: invalid type: map, )"
                      R"(expected a string"},"id":null})");
  auto upper = nlohmann::json::parse(lines[6]);
  EXPECT_TRUE(upper.contains("result")) << lines[6];
  EXPECT_EQ(upper["id"], "x");
  // Written by the response writer: "jsonrpc" first, "id" last.
  EXPECT_TRUE(lines[6].starts_with(R"({"jsonrpc":"2.0","result":)")) << lines[6];
  EXPECT_TRUE(lines[6].ends_with(R"(,"id":"x"})")) << lines[6];
  auto last = nlohmann::json::parse(lines[7]);
  EXPECT_EQ(last["id"], 9);
  EXPECT_TRUE(lines[8].empty());  // the text ended with the last answer's line feed
}

TEST_F(TcpJsonRpc, ALineOfExactly8MiBIsReadALongerOneGetsOneParseErrorAndTheConnectionCloses) {
  {
    // 8 MiB of white space is a blank line; the request behind it is answered.
    auto s = connect();
    std::string input(kMaxRequestLine, ' ');
    input += "\n" R"({"jsonrpc":"2.0","method":"braid.query","params":{"filter":{}},"id":3})" "\n";
    asio::write(s, asio::buffer(input));
    std::string buffer;
    auto answer = nlohmann::json::parse(read_line(s, buffer));
    EXPECT_EQ(answer["id"], 3);
  }
  {
    auto s = connect();
    const std::string input(kMaxRequestLine + 1, 'x');
    asio::write(s, asio::buffer(input));
    const auto lines = lines_until_close(s);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], R"({"error":{"code":-32700,"message":"Parse error: request line exceeds 8388608 bytes"},)"
                        R"("id":null,"jsonrpc":"2.0"})");
    EXPECT_TRUE(lines[1].empty());
  }
}

TEST_F(TcpJsonRpc, ALineThatIsNotUtf8ClosesOnlyItsConnection) {
  auto good = connect();
  auto bad = connect();
  const std::string broken = "{\"jsonrpc\":\"2.0\",\"method\":\"\xff\",\"id\":1}\n";
  asio::write(bad, asio::buffer(broken));
  EXPECT_EQ(lines_until_close(bad), std::vector<std::string>{""});  // closed without an answer

  const std::string request = R"({"jsonrpc":"2.0","method":"braid.query","params":{"filter":{}},"id":4})" "\n";
  asio::write(good, asio::buffer(request));
  std::string buffer;
  EXPECT_EQ(nlohmann::json::parse(read_line(good, buffer))["id"], 4);

  EXPECT_TRUE(eventually_logged([](const std::string& line) {
    return line.starts_with("warning corvane_service::tcp_jsonrpc: TCP JSON-RPC connection from 127.0.0.1:") &&
           line.ends_with(": io error: stream did not contain valid UTF-8");
  })) << ::testing::PrintToString(logs_.lines());
}

// The listener over a store whose work waits until the test lets it go,
// drawing on the smallest budget; the clients' reads give up after 20 s.
class TcpJsonRpcStopping : public TcpJsonRpc {
 protected:
  TcpJsonRpcStopping() {
    state_ = held_.state();
    options_.memory = budget_;
  }

  tcp::socket connect_bounded() {
    auto s = connect();
    timeval limit{20, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return s;
  }

  // The ids of the answers read until the server closes the connection;
  // nothing when the reads gave up first.
  static std::optional<std::vector<int>> answers_until_close(tcp::socket& s) {
    std::string all;
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(all), ec);
    if (ec != asio::error::eof && ec != asio::error::connection_reset) return std::nullopt;
    std::vector<int> ids;
    for (std::size_t at = 0, nl = all.find('\n'); nl != std::string::npos; at = nl + 1, nl = all.find('\n', at)) {
      ids.push_back(nlohmann::json::parse(all.substr(at, nl - at))["id"].get<int>());
    }
    return ids;
  }

  service::testing::HeldStore held_;
  std::shared_ptr<net::MemoryBudget> budget_ = net::MemoryBudget::create(net::kMinimumMemoryBudget);
};

// Connections already open went on after the shutdown, each for as long as
// its client kept sending: clients looping queries kept the service alive
// for ever. At shutdown a connection now stops reading lines. One idle,
// holding part of a line or waiting for the memory budget is closed at
// once; one running a line writes its answer and closes, without running
// the line sent behind it. The listener waits for them all, within its
// drain, and takes no new connection.
TEST_F(TcpJsonRpcStopping, AtShutdownEveryConnectionClosesOnceItsLineInFlightIsAnswered) {
  const std::string probe = R"({"jsonrpc":"2.0","method":"health.liveness","id":1})" "\n";
  const std::string query = R"({"jsonrpc":"2.0","method":"braid.query","params":{"filter":{}},"id":2})" "\n";
  const std::string behind = R"({"jsonrpc":"2.0","method":"health.liveness","id":3})" "\n";
  auto others = budget_->try_acquire(budget_->limit());
  ASSERT_TRUE(others);
  const struct {
    const char* what;
    std::string sent;
    int answered_before;         // the id of an answer read before the shutdown, or 0
    std::vector<int> answered_after;  // read after it, before the close
  } cases[] = {
      {"nothing sent", "", 0, {}},
      {"idle after an answer", probe, 1, {}},
      {"part of a line", R"({"jsonrpc":"2.0",)", 0, {}},
      // Longer than a short line: it waits for room for the longest line,
      // which others hold.
      {"waiting for the budget", std::string(128 * 1024, ' '), 0, {}},
      {"a line running, another sent behind it", query + behind, 0, {2}},
  };
  std::vector<tcp::socket> sockets;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sockets.push_back(connect_bounded());
    asio::write(sockets.back(), asio::buffer(c.sent));
    if (c.answered_before != 0) {
      std::string buffer;
      EXPECT_EQ(nlohmann::json::parse(read_line(sockets.back(), buffer))["id"], c.answered_before);
    }
  }
  ASSERT_TRUE(eventually([&] { return budget_->waiting() == 1 && backend::jobs_in_flight() == 1; }));

  flag_->write(true);
  for (std::size_t i = 0; i + 1 < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    const auto answers = answers_until_close(sockets[i]);
    ASSERT_TRUE(answers) << "still open";
    EXPECT_EQ(*answers, cases[i].answered_after);
  }
  EXPECT_TRUE(eventually([&] { return budget_->waiting() == 0; }));
  others.reset();
  held_.release();
  const auto last = answers_until_close(sockets.back());
  ASSERT_TRUE(last) << "still open";
  EXPECT_EQ(*last, cases[std::size(cases) - 1].answered_after);

  stop();
  EXPECT_EQ(left_open_, std::optional<std::size_t>(0));  // every connection ended within the drain
  tcp::socket late(client_);
  boost::system::error_code ec;
  late.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
}

// The same with a drain shorter than the line running: the listener stops
// waiting for it and says it is still open; its answer is still written.
class TcpJsonRpcShortDrain : public TcpJsonRpcStopping {
 protected:
  TcpJsonRpcShortDrain() { options_.drain = std::chrono::milliseconds(200); }
};

TEST_F(TcpJsonRpcShortDrain, TheDrainIsBoundedAndCountsTheConnectionsLeftOpen) {
  auto s = connect_bounded();
  asio::write(s, asio::buffer(std::string(R"({"jsonrpc":"2.0","method":"braid.query","params":{"filter":{}},"id":2})"
                                          "\n")));
  ASSERT_TRUE(eventually([] { return backend::jobs_in_flight() == 1; }));
  stop();
  EXPECT_EQ(left_open_, std::optional<std::size_t>(1));
  held_.release();
  EXPECT_EQ(answers_until_close(s), std::optional<std::vector<int>>(std::vector<int>{2}));
}

// The listener with short limits: lines and writes must finish within
// 300 ms, and at most two connections are held.
class TcpJsonRpcLimits : public TcpJsonRpc {
 protected:
  TcpJsonRpcLimits() {
    options_.line_timeout = std::chrono::milliseconds(300);
    options_.write_timeout = std::chrono::milliseconds(300);
    options_.max_connections = 2;
  }

  // Whether the server ends the connection within a generous bound; what
  // it sent before goes to `received`.
  bool closed_by_server(tcp::socket& s, std::string& received) {
    boost::system::error_code ended;
    bool done = false;
    asio::async_read(s, asio::dynamic_buffer(received), [&](boost::system::error_code ec, std::size_t) {
      ended = ec;
      done = true;
    });
    client_.restart();
    client_.run_for(std::chrono::seconds(30));
    if (!done) return false;
    return ended == asio::error::eof || ended == asio::error::connection_reset;
  }
};

// A connection could hold an incomplete line (up to 8 MiB) or sit idle for
// ever; both are closed once the line time limit has passed.
TEST_F(TcpJsonRpcLimits, IdleAndIncompleteLinesAreClosedAfterTheLineTimeLimit) {
  const struct {
    const char* what;
    std::string sent;
    std::size_t answers;
  } cases[] = {
      {"idle from the start", "", 0},
      {"an incomplete line", R"({"jsonrpc":"2.0","method":"braid.query")", 0},
      {"idle after an answer", R"({"jsonrpc":"2.0","method":"braid.query","params":{"filter":{}},"id":1})" "\n", 1},
  };
  for (const auto& c : cases) {
    auto s = connect();
    asio::write(s, asio::buffer(c.sent));
    std::string received;
    EXPECT_TRUE(closed_by_server(s, received)) << c.what;
    EXPECT_EQ(static_cast<std::size_t>(std::count(received.begin(), received.end(), '\n')), c.answers) << c.what;
  }
}

// The listener with a short write limit, and a line limit no busy machine
// comes near: a request arrives whole, and only a write can time out.
class TcpJsonRpcStalledReader : public TcpJsonRpcLimits {
 protected:
  TcpJsonRpcStalledReader() { options_.line_timeout = std::chrono::seconds(120); }
};

// A client that sends requests and never reads the answers used to hold its
// connection's unwritten answer for ever; the write now has a time limit.
// The client's one request is read whole before its answer is written, so
// the client has finished sending before the limit starts: a client still
// sending many requests when the limit passed had its own write fail.
TEST_F(TcpJsonRpcStalledReader, APeerThatDoesNotReadItsAnswersIsDisconnected) {
  // The answer lists six braids of 1 MiB: about 6 MiB, more than the
  // sockets' buffers hold.
  ASSERT_NO_FATAL_FAILURE(service::testing::put_big_braids(state_, 6));
  constexpr std::size_t kAnswer = 6 << 20;
  auto s = testing::small_window_connection(client_, port_);
  asio::write(s, asio::buffer(std::string(service::testing::kQueryEveryBraid) + "\n"));
  // The client reads nothing until the server has given up on the write.
  bool timed_out = false;
  for (int i = 0; i < 12 && !timed_out; ++i) {
    timed_out = eventually_logged([](const std::string& line) {
      return line.find("TCP JSON-RPC connection from 127.0.0.1:") != std::string::npos &&
             line.find("timed out") != std::string::npos;
    });
  }
  ASSERT_TRUE(timed_out) << ::testing::PrintToString(logs_.lines());
  std::string received;
  EXPECT_TRUE(closed_by_server(s, received));
  EXPECT_LT(received.size(), kAnswer);
}

// The listener with a write limit long enough that a busy machine does not
// stall a steady reader for it.
class TcpJsonRpcSlowReaders : public TcpJsonRpc {
 protected:
  TcpJsonRpcSlowReaders() {
    options_.line_timeout = std::chrono::seconds(20);
    options_.write_timeout = std::chrono::seconds(2);
  }
};

// The write limit covered a whole answer, so a peer that read more slowly
// than an answer's size per limit never got it. The limit now runs from the
// last piece written: a peer that keeps reading gets the whole answer; one
// that stops for the limit is disconnected.
TEST_F(TcpJsonRpcSlowReaders, APeerThatKeepsReadingGetsALargeAnswerOneThatStopsIsDisconnected) {
  // The answer lists six braids of 1 MiB: about 6 MiB, more than the
  // sockets' buffers hold and several limits' worth of reading at 128 KiB
  // per 100 ms.
  ASSERT_NO_FATAL_FAILURE(service::testing::put_big_braids(state_, 6));
  constexpr std::size_t kAnswer = 6 << 20;
  const std::string request = std::string(service::testing::kQueryEveryBraid) + "\n";
  {
    SCOPED_TRACE("reads steadily");
    auto s = testing::small_window_connection(client_, port_);
    asio::write(s, asio::buffer(request));
    const auto read = testing::read_slowly(s, kAnswer, 128 * 1024, std::chrono::milliseconds(100));
    ASSERT_FALSE(read.closed) << "closed after " << read.bytes.size() << " bytes";
    const std::string answer = read.bytes + testing::read_to_end(s);
    ASSERT_TRUE(answer.ends_with("}\n"));
    const auto value = nlohmann::json::parse(answer);
    EXPECT_EQ(value["result"]["braids"].size(), 6u);
    EXPECT_EQ(value["id"], "all");
  }
  {
    SCOPED_TRACE("stops reading");
    auto s = testing::small_window_connection(client_, port_);
    asio::write(s, asio::buffer(request));
    const auto part = testing::read_slowly(s, 256 * 1024, 256 * 1024, std::chrono::milliseconds(100));
    ASSERT_FALSE(part.closed);
    std::this_thread::sleep_for(4 * options_.write_timeout);
    EXPECT_LT(part.bytes.size() + testing::read_to_end(s).size(), kAnswer);
  }
}

// The cap of two connections with limits in time no busy machine comes
// near: the held connections stay open however long the test takes between
// its steps (with the short limits, one held up for 300 ms lost its first
// connection to the idle limit before the third came).
class TcpJsonRpcCap : public TcpJsonRpcLimits {
 protected:
  TcpJsonRpcCap() {
    options_.line_timeout = std::chrono::seconds(120);
    options_.write_timeout = std::chrono::seconds(120);
  }
};

// Without a cap, idle connections could take every descriptor of the
// process; one over the cap is closed at once while the held ones are served.
TEST_F(TcpJsonRpcCap, ConnectionsOverTheCapAreRefused) {
  const std::string request = R"({"jsonrpc":"2.0","method":"braid.query","params":{"filter":{}},"id":1})" "\n";
  std::string buffer;
  auto first = connect();
  auto second = connect();
  for (auto* s : {&first, &second}) {
    asio::write(*s, asio::buffer(request));
    buffer.clear();
    EXPECT_EQ(nlohmann::json::parse(read_line(*s, buffer))["id"], 1);
  }
  auto third = connect();
  std::string received;
  EXPECT_TRUE(closed_by_server(third, received));
  EXPECT_TRUE(received.empty());
  asio::write(first, asio::buffer(request));
  buffer.clear();
  EXPECT_EQ(nlohmann::json::parse(read_line(first, buffer))["id"], 1);
  EXPECT_TRUE(eventually_logged([](const std::string& line) {
    return line.find("TCP JSON-RPC refusing connections from 127.0.0.1:") != std::string::npos &&
           line.ends_with(": 2 connections are open");
  })) << ::testing::PrintToString(logs_.lines());
}

// The listener drawing on the smallest budget: three of the longest lines
// fit in it at once, not four.
class TcpJsonRpcBudget : public TcpJsonRpcLimits {
 protected:
  TcpJsonRpcBudget() {
    options_.memory = budget_;
    // The waiting connection waits on the others' lines too: generous,
    // for a busy machine.
    options_.line_timeout = std::chrono::seconds(120);
    options_.write_timeout = std::chrono::seconds(20);
    options_.max_connections = 8;
  }

  std::shared_ptr<net::MemoryBudget> budget_ = net::MemoryBudget::create(net::kMinimumMemoryBudget);
};

// A request padded in front with white space: a long line with a short answer.
std::string padded_query(int id) {
  return std::string(256 * 1024, ' ') + R"({"jsonrpc":"2.0","method":"braid.query","params":{"filter":{}},"id":)" +
         std::to_string(id) + "}\n";
}

// Every connection could hold a whole 8 MiB line, so many connections held
// as many times that, without bound. Past its allowance a connection now
// reads on only once the budget holds the longest line: those that do not
// fit wait with their reading paused and are served as the others finish,
// while small requests from other clients are answered all the same.
TEST_F(TcpJsonRpcBudget, LongLinesWaitForTheMemoryBudget) {
  constexpr std::size_t kPart = 128 * 1024;  // more than the allowance, less than the line
  // Four longest lines fit in the budget beside the connections' own
  // allowances; the fifth waits.
  constexpr int kLines = 5;
  std::vector<std::string> lines;
  for (int i = 0; i < kLines; ++i) lines.push_back(padded_query(i + 1));
  const HeapMark mark;
  std::vector<tcp::socket> sockets;
  for (int i = 0; i < kLines; ++i) {
    sockets.push_back(connect());
    asio::write(sockets.back(), asio::buffer(lines[i].data(), kPart));
    if (i + 1 < kLines) {
      ASSERT_TRUE(eventually([&] {
        return budget_->in_use() > std::size_t(i + 1) * (kMaxRequestLine - net::kConnectionAllowance);
      })) << i;
    }
  }
  ASSERT_TRUE(eventually([&] { return budget_->waiting() == 1; }));
  EXPECT_LE(budget_->in_use(), budget_->limit());

  auto small = connect();
  const std::string request = R"({"jsonrpc":"2.0","method":"braid.query","params":{"filter":{}},"id":9})" "\n";
  asio::write(small, asio::buffer(request));
  std::string buffer;
  EXPECT_EQ(nlohmann::json::parse(read_line(small, buffer))["id"], 9);

  auto finish = [&](std::size_t i) {
    asio::write(sockets[i], asio::buffer(lines[i].data() + kPart, lines[i].size() - kPart));
    std::string got;
    EXPECT_EQ(nlohmann::json::parse(read_line(sockets[i], got))["id"], i + 1);
  };
  service::testing::finish_first_then_waiting(*budget_, kLines, finish, mark, kLines + 1, kConnectionOutsideBudget);
}

// A line's parsed form was charged only once built, though it may be many
// times the line's size (a line of empty arrays holds about twenty times
// itself): the budget was overdrawn by it. A line now waits for its parsed
// form before it is parsed, and one whose parsed form alone is more than
// the budget is answered -32600 with nothing built.
TEST_F(TcpJsonRpcBudget, ALinesParsedFormIsHeldBeforeItIsBuilt) {
  auto empty_arrays = [](std::size_t bytes, std::string_view id) {
    return service::testing::empty_arrays_request(bytes, id) + "\n";
  };
  const struct {
    const char* what;
    std::string line;
    int code;
    nlohmann::json id;
    bool parsed;  // whether the budget held the parsed form, about 40 times the line with its params
  } cases[] = {
      // In this order: the budget's peak only grows.
      {"a parsed form larger than the budget is refused unparsed", empty_arrays(2 * 1024 * 1024, R"("big")"),
       -32600, "big", false},
      {"a parsed form that fits is held before it is parsed", empty_arrays(256 * 1024, "7"), -32601, 7, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const HeapMark mark;
    auto s = connect();
    asio::write(s, asio::buffer(c.line));
    std::string buffer;
    const auto answer = nlohmann::json::parse(read_line(s, buffer));
    EXPECT_EQ(answer["error"]["code"], c.code) << answer;
    EXPECT_EQ(answer["id"], c.id);
    // Beside the longest line the connection holds while it reads.
    if (c.parsed) {
      EXPECT_GE(budget_->peak(), kMaxRequestLine + 30 * c.line.size());
    } else {
      EXPECT_LT(budget_->peak(), kMaxRequestLine + c.line.size());
    }
    // The line's buffer and parsed form went with the budget's bytes.
    expect_given_back(*budget_);
    expect_held_within_drawn(mark, *budget_, 1, kConnectionOutsideBudget);
  }
}

// An answer built from a short line was not charged at all: its value tree
// and its text now are, while they live.
TEST_F(TcpJsonRpcBudget, ALargeAnswerIsChargedOnceBuilt) {
  auto s = connect();
  std::string buffer;
  constexpr int kBraids = 1500;
  for (int i = 0; i < kBraids; ++i) {
    const std::string hash = fmt::format("sha256:{:064x}", i + 1);
    const std::string create = R"({"jsonrpc":"2.0","method":"braid.create","params":{"data_hash":")" + hash +
                               R"(","mime_type":"text/plain","size":5},"id":1})" "\n";
    asio::write(s, asio::buffer(create));
    ASSERT_FALSE(nlohmann::json::parse(read_line(s, buffer)).contains("error")) << i;
  }
  EXPECT_EQ(budget_->peak(), 0u);
  const std::string query = R"({"jsonrpc":"2.0","method":"braid.query","params":{"filter":{}},"id":2})" "\n";
  asio::write(s, asio::buffer(query));
  const std::string answer = read_line(s, buffer);
  ASSERT_EQ(nlohmann::json::parse(answer)["result"]["braids"].size(), std::size_t{kBraids}) << answer.substr(0, 300);
  // The tree holds at least as much as its text.
  EXPECT_GE(budget_->peak(), 2 * answer.size());
  EXPECT_TRUE(eventually([&] { return budget_->in_use() == 0; })) << budget_->in_use();
}

// A write's answer was held at its exact size, and then its line feed was
// appended: the text's buffer grew to twice its size, undrawn, while the
// answer waited for a client that reads slowly (up to 16 MiB more per
// connection). What the connection holds for an answer waiting to be
// written, freed once it is written, is no more than the budget drew for it.
TEST_F(TcpJsonRpcBudget, AnAnswerWaitingToBeWrittenHoldsNoMoreThanItDrew) {
  if (!corvane::testing::heap_in_use()) GTEST_SKIP() << "the allocator keeps no count";
  // Its answer is the braid created, about as long as the line.
  const std::string create =
      R"({"jsonrpc":"2.0","method":"braid.create","params":{"data_hash":"sha256:big","mime_type":"text/plain",)"
      R"("size":1,"description":")" + std::string(3 * net::kMiB, 'd') + R"("},"id":1})" "\n";
  auto s = service::testing::small_window_connection(client_, port_);
  asio::write(s, asio::buffer(create));
  // Its first bytes have come: the answer is built and being written, and
  // the client reads no more for now.
  std::string buffer(1024, '\0');
  asio::read(s, asio::buffer(buffer));
  ASSERT_TRUE(buffer.starts_with(R"({"jsonrpc":"2.0","result":)")) << buffer.substr(0, 100);
  const std::size_t drawn = budget_->in_use();
  const std::size_t held = *corvane::testing::heap_in_use();
  ASSERT_GT(drawn, 2 * net::kMiB);

  // The rest is read through a buffer of the client's own, so that the
  // client holds none of it (it shares the heap with the server).
  std::array<char, 64 * 1024> chunk{};
  std::string tail;
  while (tail.find('\n') == std::string::npos) {
    const std::size_t n = s.read_some(asio::buffer(chunk));
    tail.assign(chunk.data(), n);
  }
  EXPECT_TRUE(tail.ends_with(R"(,"id":1})" "\n")) << tail.substr(tail.size() > 100 ? tail.size() - 100 : 0);
  expect_given_back(*budget_);
  // What the heap gave back once the answer was written.
  std::size_t freed = 0;
  EXPECT_TRUE(eventually([&] {
    const std::size_t now = *corvane::testing::heap_in_use();
    freed = held > now ? held - now : 0;
    return freed >= drawn;
  })) << "freed " << freed << ", drawn " << drawn;
  EXPECT_LE(freed, drawn + service::testing::kHeapMargin);
}

// An answer was built in full whatever it held, and charged only once
// built: a small line's answer of every braid took the process far past its
// budget. It now draws as it grows, and is refused with the request's id
// when the budget cannot hold it: "server busy" when others hold the
// budget, -32600 naming what it needed past the whole budget when nothing
// else holds any, as no retry could pass (that one was "busy" too); a small
// answer on the same connection is answered all the same.
TEST_F(TcpJsonRpcBudget, AnAnswerTheBudgetCannotHoldIsServerBusy) {
  ASSERT_NO_FATAL_FAILURE(service::testing::put_big_braids(state_, 40));
  const std::string busy = R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"server busy, retry later"},"id":"all"})";
  const struct {
    const char* what;
    std::string line;
    std::size_t held_by_others;
    std::string answer;  // empty: past the whole budget
  } cases[] = {
      {"a query of every braid", std::string(service::testing::kQueryEveryBraid), 0, ""},
      {"the same while others hold the budget", std::string(service::testing::kQueryEveryBraid),
       net::kMinimumMemoryBudget - 2 * net::kMiB, busy},
      {"a probe after it", R"({"jsonrpc":"2.0","method":"health.liveness","id":7})", 0,
       R"({"jsonrpc":"2.0","result":{"alive":true},"id":7})"},
  };
  auto s = connect();
  std::string buffer;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto others = budget_->try_acquire(c.held_by_others);
    ASSERT_TRUE(others);
    asio::write(s, asio::buffer(c.line + "\n"));
    const std::string answer = read_line(s, buffer);
    if (c.answer.empty()) {
      const auto error = nlohmann::json::parse(answer);
      EXPECT_EQ(error["id"], "all");
      EXPECT_EQ(error["error"]["code"], -32600) << answer;
      EXPECT_GT(service::testing::needed_figure(error["error"]["message"].get<std::string>()), budget_->limit())
          << answer;
    } else {
      EXPECT_EQ(answer, c.answer);
    }
    others.reset();
    expect_given_back(*budget_);
  }
}

// The budget with a 2 s line limit.
class TcpJsonRpcBudgetShort : public TcpJsonRpcBudget {
 protected:
  TcpJsonRpcBudgetShort() { options_.line_timeout = std::chrono::seconds(2); }
};

// A reservation the budget refused ended the connection without an answer:
// the room to read a long line when none came within the line's time, and
// the room for its parsed form when none came in time or the wait could
// never end behind a waiter ahead. Each is now answered "server busy", with
// the line's id once the line was read and a null id before, and the
// connection goes on with the next line: the rest of a line refused unread
// is read and dropped through the fixed read buffer, holding nothing.
TEST_F(TcpJsonRpcBudgetShort, ARefusedReservationIsAnsweredBusyAndTheConnectionGoesOn) {
  enum class Others {
    HoldAll,              // the whole budget, from before the line arrives
    LeaveTheLineOnly,     // all but the room to read the longest line
    WaitAheadHolding,     // nothing, but wait ahead once the line is held
  };
  const std::string line = service::testing::empty_arrays_request(256 * 1024, R"("big")");
  const std::string next = R"({"jsonrpc":"2.0","method":"health.liveness","id":7})" "\n";
  const std::string busy = R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"server busy, retry later"},"id":)";
  const struct {
    const char* what;
    Others others;
    std::string answer;
  } cases[] = {
      {"the room to read the line, none in time", Others::HoldAll, busy + "null}"},
      {"the room for its parsed form, none in time", Others::LeaveTheLineOnly, busy + R"("big"})"},
      {"the room for its parsed form, behind a waiter it could never be served after", Others::WaitAheadHolding,
       busy + R"("big"})"},
  };
  // The next line on the connection, or what is left when it closes.
  auto next_line = [](tcp::socket& s, std::string& buffer) {
    boost::system::error_code ec;
    asio::read_until(s, asio::dynamic_buffer(buffer), '\n', ec);
    const auto nl = buffer.find('\n');
    std::string got = buffer.substr(0, nl);
    buffer.erase(0, nl == std::string::npos ? buffer.size() : nl + 1);
    return got;
  };
  constexpr std::size_t kPart = 128 * 1024;  // more than the allowance, less than the line
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const HeapMark mark;
    std::optional<net::MemoryBudget::Grant> held;
    std::optional<service::testing::HolderAhead> ahead;
    if (c.others == Others::HoldAll) held = budget_->try_acquire(budget_->limit());
    if (c.others == Others::LeaveTheLineOnly) held = budget_->try_acquire(budget_->limit() - kMaxRequestLine - 8192);
    ASSERT_TRUE(c.others == Others::WaitAheadHolding || held.has_value());
    auto s = connect();
    asio::write(s, asio::buffer(line.data(), kPart));
    if (c.others == Others::WaitAheadHolding) {
      ASSERT_TRUE(eventually([&] { return budget_->in_use() >= kMaxRequestLine - net::kConnectionAllowance; }));
      // It needs more than is free, and holds enough that nothing holding
      // the line could be served behind it.
      const std::size_t free = budget_->limit() - budget_->in_use();
      ahead.emplace(budget_, free + 64 * 1024, 64 * 1024);
      ASSERT_TRUE(eventually([&] { return budget_->waiting() == 1; }));
    }
    asio::write(s, asio::buffer(line.substr(kPart) + "\n" + next));
    std::string buffer;
    EXPECT_EQ(next_line(s, buffer), c.answer);
    EXPECT_EQ(next_line(s, buffer), R"({"jsonrpc":"2.0","result":{"alive":true},"id":7})");
    held.reset();
    ahead.reset();
    expect_given_back(*budget_);
    expect_held_within_drawn(mark, *budget_, 1, kConnectionOutsideBudget);
  }
}

// The accept loop raced each accept against the shutdown flag, and the
// flag's write completed that race from the writer's thread while the
// accept completed on a thread of the run time (a race whose loser Asio
// cancels is only safe on one strand). The flag is written here from the
// test's thread while connections keep arriving on a run time of four
// threads: the loop ends every time, and every connection it took has
// ended within the drain. Run under ThreadSanitizer
// (scripts/tsan.sh) this also checks that nothing of the race runs off
// its strand.
TEST(TcpJsonRpcAcceptRace, AWriteFromAnotherThreadEndsTheLoopWhileConnectionsArrive) {
  const LogCapture logs;
  app::AppState state = app::AppState::new_memory(core::agents::Did("did:ambrel:test"));
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    asio::io_context ioc;
    server::ShutdownFlag flag;
    auto bound = bind_tcp_jsonrpc(ioc.get_executor(), cli::SocketAddr{"127.0.0.1", false, 0});
    ASSERT_TRUE(bound) << bound.error().to_string();
    const std::uint16_t port = bound->local_endpoint().port();
    std::promise<std::optional<std::size_t>> ended;
    asio::co_spawn(ioc, run_tcp_jsonrpc_listener(std::move(*bound), state.clone(), flag.reader()),
                   [&ended](std::exception_ptr e, tl::expected<std::size_t, error::ServiceError> left) {
                     ended.set_value(!e && left ? std::optional<std::size_t>(*left) : std::nullopt);
                   });
    std::vector<std::thread> runners;
    for (int i = 0; i < 4; ++i) runners.emplace_back([&ioc] { ioc.run(); });

    // Clients connect and hang up at once, over and over, until the
    // listener refuses them.
    std::atomic<bool> done{false};
    std::atomic<int> connected{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 3; ++i) {
      clients.emplace_back([&] {
        asio::io_context own;
        while (!done.load()) {
          tcp::socket s(own);
          boost::system::error_code ec;
          s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
          if (ec) return;
          ++connected;
        }
      });
    }
    while (connected.load() < 1 + round % 5) std::this_thread::yield();
    flag.write(true);
    auto result = ended.get_future();
    const bool in_time = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(in_time) << "the accept loop went on after the flag was written";
    done = true;
    for (auto& t : clients) t.join();
    if (in_time) {
      EXPECT_EQ(result.get(), std::optional<std::size_t>(0)) << "a connection it took outlived the drain";
    }
    ioc.stop();
    for (auto& t : runners) t.join();
  }
}

}  // namespace
}  // namespace corvane::service::listener

// The HTTP server facing clients that try to break it, over real loopback
// sockets: header and trailer sections too large for the parser, a handler
// that throws, clients that read an answer slowly or stop reading it, and
// more connections than the server may hold at once.
#include <gtest/gtest.h>

#include <stdexcept>
#include <list>

#include "../slow_reader.hpp"
#include "corvane-service/net/memory_budget.hpp"
#include "test_client.hpp"

namespace corvane::service::http::testing {
namespace {

// An answer larger than the sockets' buffers hold, and several write limits'
// worth of reading at 256 KiB per 100 ms.
constexpr std::size_t kBigAnswer = 6 << 20;

Router small_router() {
  Router router;
  router.route(Method::Get, "/live", [](Request&, Captures&) -> boost::asio::awaitable<Response> {
    co_return Response::text(200, "ok");
  });
  router.route(Method::Get, "/big", [](Request&, Captures&) -> boost::asio::awaitable<Response> {
    co_return Response::text(200, std::string(kBigAnswer, 'b'));
  });
  router.route(Method::Get, "/throws", [](Request&, Captures&) -> boost::asio::awaitable<Response> {
    throw std::runtime_error("handler failed");
    co_return Response::text(200, "never");
  });
  return router;
}

// The answer to `bytes` sent on a fresh connection: its status, or 0 when the
// server closed the connection without one.
unsigned status_of_raw(const TestServer& server, const std::string& bytes) {
  Client c = server.client();
  try {
    c.send_raw(bytes);
  } catch (const std::exception&) {
    return 0;  // closed while the request was still being sent
  }
  try {
    return c.read_reply().status;
  } catch (const std::exception&) {
    return 0;
  }
}

// A GET head of `fields` short fields, Host among them.
std::string head_with_fields(std::size_t fields) {
  std::string r = "GET /live HTTP/1.1\r\nHost: x\r\n";
  for (std::size_t i = 1; i < fields; ++i) r += "F" + std::to_string(i) + ": v\r\n";
  return r + "\r\n";
}

// A field value too long for the parser's field storage used to throw out of
// the parser on a worker thread and end the process; a large request head
// must be refused with 431 (or a close) while the server goes on serving.
TEST(HttpHostileInput, OversizedHeadAndTrailerAreRefusedAndTheServerServesOn) {
  TestServer server(small_router());
  const std::string big(70'000, 'a');
  const std::string chunked_start = "GET /live HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const struct {
    const char* what;
    std::string request;
  } cases[] = {
      {"trailer value", chunked_start + "0\r\nX: " + big + "\r\n\r\n"},
      {"trailer name", chunked_start + "0\r\n" + big + ": x\r\n\r\n"},
      {"many small trailer fields", [&] {
         std::string r = chunked_start + "0\r\n";
         for (int i = 0; i < 4000; ++i) r += "T" + std::to_string(i) + ": vvvvvvvvvv\r\n";
         return r + "\r\n";
       }()},
      {"header value", "GET /live HTTP/1.1\r\nHost: x\r\nX: " + big + "\r\n\r\n"},
      // Within the bytes but not the fields: each field cost an allocation
      // of its own, so a head of tiny fields held many times its bytes.
      {"many small header fields", head_with_fields(kFieldLimit + 1)},
      {"header name", "GET /live HTTP/1.1\r\nHost: x\r\n" + big + ": x\r\n\r\n"},
  };
  for (const auto& c : cases) {
    const unsigned status = status_of_raw(server, c.request);
    EXPECT_TRUE(status == 431u || status == 0u) << c.what << ": " << status;
    EXPECT_EQ(server.client().request("GET", "/live").status, 200u) << c.what;
  }
  // A head of as many fields as the limit allows is answered.
  EXPECT_EQ(status_of_raw(server, head_with_fields(kFieldLimit)), 200u);
  // A trailer within the limit is read and the request answered.
  EXPECT_EQ(status_of_raw(server, chunked_start + "0\r\nX: " + std::string(1000, 'a') + "\r\n\r\n"), 200u);
}

// An exception out of a handler used to escape the connection's task.
TEST(HttpHostileInput, AThrowingHandlerIsAnswered500AndTheConnectionGoesOn) {
  TestServer server(small_router());
  Client c = server.client();
  EXPECT_EQ(c.request("GET", "/throws").status, 500u);
  EXPECT_EQ(c.request("GET", "/live").status, 200u);
}

// Without a cap, idle connections could take every descriptor of the
// process; past the cap a connection is closed at once and the ones held
// keep being served.
// The write limit covered a whole answer, so a client that read more slowly
// than an answer's size per limit never got it. The limit now runs from the
// last piece written: a client that keeps reading gets the whole answer; one
// that stops for the limit is disconnected.
TEST(HttpHostileInput, AClientThatKeepsReadingGetsALargeAnswerOneThatStopsIsDisconnected) {
  auto options = TestServer::short_timeouts();
  // Long enough that a busy machine does not stall a steady reader for it.
  options.write_timeout = std::chrono::seconds(2);
  TestServer server(small_router(), options);
  const std::string request = "GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  boost::asio::io_context io;
  {
    SCOPED_TRACE("reads steadily");
    auto s = service::testing::small_window_connection(io, server.port());
    boost::asio::write(s, boost::asio::buffer(request));
    const auto read = service::testing::read_slowly(s, kBigAnswer, 128 * 1024, std::chrono::milliseconds(100));
    ASSERT_FALSE(read.closed) << "closed after " << read.bytes.size() << " bytes";
    const std::string answer = read.bytes + service::testing::read_to_end(s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 80);
    const auto body = answer.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    EXPECT_EQ(answer.substr(body + 4), std::string(kBigAnswer, 'b'));
  }
  {
    SCOPED_TRACE("stops reading");
    auto s = service::testing::small_window_connection(io, server.port());
    boost::asio::write(s, boost::asio::buffer(request));
    const auto part = service::testing::read_slowly(s, 256 * 1024, 256 * 1024, std::chrono::milliseconds(100));
    ASSERT_FALSE(part.closed);
    std::this_thread::sleep_for(4 * options.write_timeout);
    EXPECT_LT(part.bytes.size() + service::testing::read_to_end(s).size(), kBigAnswer);
  }
  EXPECT_EQ(status_of_raw(server, "GET /live HTTP/1.1\r\nHost: x\r\n\r\n"), 200u);
}

TEST(HttpHostileInput, ConnectionsOverTheCapAreClosedAtOnce) {
  ServerOptions options = TestServer::short_timeouts();
  options.max_connections = 2;
  TestServer server(small_router(), options);
  std::list<Client> held;
  held.emplace_back(server.port());
  held.emplace_back(server.port());
  // Both are served, so both are counted before the next one comes.
  for (auto& c : held) EXPECT_EQ(c.request("GET", "/live").status, 200u);
  Client refused = server.client();
  EXPECT_TRUE(refused.closed_by_server());
  EXPECT_EQ(held.front().request("GET", "/live").status, 200u);
  // A slot comes back when a connection ends.
  held.pop_back();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  unsigned status = 0;
  while (status != 200u && std::chrono::steady_clock::now() < until) {
    status = status_of_raw(server, "GET /live HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  }
  EXPECT_EQ(status, 200u);
}

// The cap counted descriptors only: each connection may hold its allowance
// and buffers outside the memory budget, so as many connections as there
// were descriptors could hold many times the budget. The server now holds
// at most as many connections as its share of the budget holds.
TEST(HttpHostileInput, ConnectionsPastTheMemoryBudgetsShareAreClosedAtOnce) {
  ServerOptions options = TestServer::short_timeouts();
  options.memory = net::MemoryBudget::create(net::kMinimumMemoryBudget);
  const std::size_t cap = net::memory_connection_cap(net::kMinimumMemoryBudget, kConnectionOutsideBudget);
  ASSERT_LT(cap, options.max_connections);
  TestServer server(small_router(), options);
  std::list<Client> held;
  for (std::size_t i = 0; i < cap; ++i) {
    held.emplace_back(server.port());
    ASSERT_EQ(held.back().request("GET", "/live").status, 200u) << i;
  }
  Client refused = server.client();
  EXPECT_TRUE(refused.closed_by_server());
  EXPECT_EQ(held.front().request("GET", "/live").status, 200u);
}

}  // namespace
}  // namespace corvane::service::http::testing

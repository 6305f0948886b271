/*
 * Checks how the status command asks a server for its health and judges the answer, first on plain
 * strings and then end to end. The string test needs no sockets: it pins the request bytes and
 * which status lines count as healthy. The end-to-end test runs the command against a small HTTP
 * server on a thread of this process, which hands the request head it read back to the test
 * through a promise. A healthy answer gives exit code 0; a 503, silence and a closed port each
 * give 3.
 */
#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "child_process.hpp"
#include "corvane-service/cli/status_probe.hpp"

namespace corvane::service::cli {
namespace {

using testing::run_corvane;

TEST(StatusProbe, RequestBytesAndJudgedAnswers) {
  EXPECT_EQ(health_request("127.0.0.1:8080"), "GET /health HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nConnection: close\r\n\r\n");
  auto ok = judge_health_answer("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"status\":\"ok\"}");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "{\"status\":\"ok\"}");
  EXPECT_EQ(judge_health_answer("HTTP/1.1 204 No Content\r\n\r\n").value(), "");
  // A run of spaces separates the parts just as one does, and the +200 below still counts as 200.
  EXPECT_EQ(judge_health_answer("HTTP/1.1    200    OK\r\n\r\nb").value(), "b");
  EXPECT_EQ(judge_health_answer("HTTP/1.1 299 OK").value(), "");  // no header end: empty body
  EXPECT_EQ(judge_health_answer("HTTP/1.1 +200 OK\r\n\r\n").value(), "");
  // The text after the prefix is the answer's first line without its line end, be it CRLF or a
  // bare line feed. 2OO is spelled with letters, and 65736 is 65536 + 200, which would pass as 200
  // if cut to 16 bits.
  const std::pair<std::string_view, std::string> bad[] = {
      {"HTTP/1.1 503 Service Unavailable\r\n\r\n", "unhealthy response: HTTP/1.1 503 Service Unavailable"},
      {"", "unhealthy response: (empty response)"},
      {"HTTP/1.1\r\n\r\n", "unhealthy response: HTTP/1.1"},
      {"HTTP/1.1 2OO OK\r\n", "unhealthy response: HTTP/1.1 2OO OK"},
      {"HTTP/1.1 65736 OK\r\n", "unhealthy response: HTTP/1.1 65736 OK"},
      {"HTTP/1.1 300 Moved\n", "unhealthy response: HTTP/1.1 300 Moved"},
  };
  for (const auto& [answer, text] : bad) {
    auto r = judge_health_answer(answer);
    ASSERT_FALSE(r) << answer;
    EXPECT_EQ(r.error().to_string(), text);
  }
}

// A one-connection HTTP stand-in on a loopback port: answers `reply` after
// reading the request head, or stays silent when `reply` is empty.
class FakeHttp {
 public:
  // Members are set up in the order they are declared: the acceptor needs ioc_, and address_ needs
  // the port the acceptor was given. The acceptor already listens at that point, so a client may
  // connect before the thread reaches accept.
  explicit FakeHttp(std::string reply)
      : acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}),
        address_("127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port())),
        reply_(std::move(reply)),
        request_(request_promise_.get_future().share()) {
    thread_ = std::thread([this] {
      boost::system::error_code ec;
      auto socket = acceptor_.accept(ec);
      if (ec) return;
      std::string head;
      char c;
      // Reading one byte at a time stops right at the blank line that ends the head. A client that
      // closes early also ends the loop, leaving a partial head.
      while (head.find("\r\n\r\n") == std::string::npos && boost::asio::read(socket, boost::asio::buffer(&c, 1), ec) == 1) {
        head.push_back(c);
      }
      request_promise_.set_value(head);
      // An empty reply skips this block and keeps the socket open until stop_ is set, so the
      // client meets silence and not a close.
      if (!reply_.empty()) {
        boost::asio::write(socket, boost::asio::buffer(reply_), ec);
        socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
        return;
      }
      while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
  }
  ~FakeHttp() {
    // Set before the join, since the silent branch leaves its loop only once it reads true.
    stop_ = true;
    boost::system::error_code ec;
    acceptor_.close(ec);
    thread_.join();
  }
  [[nodiscard]] const std::string& address() const { return address_; }
  // The request head the server read; waits for the server's thread to
  // have read it.
  [[nodiscard]] const std::string& request() const { return request_.get(); }

 private:
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::string address_;
  std::string reply_;
  // Set by the server's thread, read by the test.
  std::promise<std::string> request_promise_;
  // Shared so that request() can be called repeatedly and return a reference; get() on a plain
  // future works only once.
  std::shared_future<std::string> request_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(StatusCommand, HealthyUnhealthySilentAndUnreachable) {
  {
    FakeHttp server("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"status\":\"healthy\"}");
    auto r = run_corvane({"status", "--address", server.address()});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "Checking Corvane at http://" + server.address() + "/health...\nCorvane is healthy at " +
                         server.address() + "\n  {\"status\":\"healthy\"}\n");
    EXPECT_EQ(server.request(), "GET /health HTTP/1.1\r\nHost: " + server.address() + "\r\nConnection: close\r\n\r\n");
  }
  {
    FakeHttp server("HTTP/1.1 503 Service Unavailable\r\n\r\n{}");
    // No --address is given here, so this case covers the address taken from the environment.
    auto r = run_corvane({"status"}, {{"CORVANE_HTTP_ADDRESS", server.address()}});
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.out, "Checking Corvane at http://" + server.address() + "/health...\n");
    EXPECT_EQ(r.err, "");  // the client commands write no log
  }
  {
    FakeHttp server("");  // accepts and never answers: the read limit ends the probe
    auto r = run_corvane({"status", "--address", server.address()});
    EXPECT_EQ(r.code, 3);
  }
  std::string closed;
  {
    // Port 0 yields a free port; the acceptor gives it up when the block ends, before the command
    // tries to connect there.
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor probe(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed = "127.0.0.1:" + std::to_string(probe.local_endpoint().port());
  }
  auto r = run_corvane({"status", "--address", closed});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.out, "Checking Corvane at http://" + closed + "/health...\n");
}

}  // namespace
}  // namespace corvane::service::cli

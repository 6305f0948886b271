// More SIGINTs and SIGTERMs after the one that stops the executable, as a
// user pressing Ctrl-C again (or a supervisor repeating its SIGTERM) sends
// them. The handlers went with the run's last frame while the store still
// closed, after "Corvane shut down cleanly" was logged: a signal then ended
// the process by signal (exit 130 or 143) in most tries. From the moment
// the store is open until the process ends, the stop signals stay caught:
// every run ends with 0 within the stop's bound, having said that it shut
// down cleanly, and stopped once.
//
// A case whose second signal comes during the stop holds the stop open
// with a request in flight until that signal has reached the process: an
// optimised server with nothing to drain had ended before the second
// signal of the flood was sent.
#include <chrono>
#include <csignal>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../corvane-store-oskel/temp_dir.hpp"
#include "../slow_reader.hpp"
#include "child_process.hpp"
#include "loopback_http.hpp"
#include "corvane-service/server/serve_all.hpp"

namespace corvane::service {
namespace {

using testing::ChildProcess;
using namespace std::chrono_literals;

// When the signals after the first are sent.
enum class MoreSignals {
  BackToBack,      // one more, at once after the first
  UntilTheEnd,     // one every half millisecond from the first until the process has ended
  AfterCleanLine,  // one every half millisecond from the line "shut down cleanly" until the end
};

struct RepeatedSignalCase {
  const char* name;
  int signal;
  bool persistent;
  MoreSignals more;
};

std::string repeated_signal_case_name(const ::testing::TestParamInfo<RepeatedSignalCase>& info) {
  return info.param.name;
}
void PrintTo(const RepeatedSignalCase& c, std::ostream* os) { *os << c.name; }

// How many times the lines of `out` contain `needle`.
int count_of(const std::string& out, const std::string& needle) {
  int n = 0;
  for (auto at = out.find(needle); at != std::string::npos; at = out.find(needle, at + needle.size())) ++n;
  return n;
}

// A request the stop waits for until the test lets it go: a JSON-RPC batch
// of reads of one braid of 1 MiB, whose answer (past its 8 MiB limit by
// one answer) is more than the sockets' buffers hold (the system lets a
// socket queue 4 MiB by default), over a connection that holds little on
// its side and has read only the head of the answer. The server's write of
// the rest waits for the client, and the HTTP drain for that write (within
// the drain's time).
class HeldRequest {
 public:
  explicit HeldRequest(std::uint16_t http_port) {
    const std::string created = testing::http(
        http_port, request(fmt::format(R"({{"jsonrpc":"2.0","method":"braid.create","params":{{"data_hash":"sha256:{}",)"
                                       R"("mime_type":"text/plain","size":3,"description":"{}"}},"id":1}})",
                                       std::string(64, 'a'), std::string(1 << 20, 'd')),
                           true));
    const auto id = nlohmann::json::parse(created.substr(created.find("\r\n\r\n") + 4))["result"]["@id"];
    std::string batch;
    for (int i = 0; i < kReads; ++i) {
      batch += fmt::format(R"({}{{"jsonrpc":"2.0","method":"braid.get","params":{{"id":{}}},"id":{}}})",
                           i == 0 ? "[" : ",", id.dump(), i);
    }
    batch += "]";
    socket_.emplace(testing::small_window_connection(io_, http_port));
    boost::asio::write(*socket_, boost::asio::buffer(request(batch)));
    // The answer has begun: the request was read whole and is answered.
    std::string head(1024, '\0');
    boost::system::error_code ec;
    head.resize(socket_->read_some(boost::asio::buffer(head), ec));
    answer_ = std::move(head);
  }

  // Whether the head of a successful answer came.
  [[nodiscard]] bool answering() const { return answer_.starts_with("HTTP/1.1 200"); }

  // Reads the rest of the answer, until the server closes the connection:
  // the whole answer.
  std::string release() { return answer_ + testing::read_to_end(*socket_); }

 private:
  // More reads than the batch answers before its limit.
  static constexpr int kReads = 12;

  // A POST of `body` to /jsonrpc; `close`: the connection ends with its answer.
  static std::string request(const std::string& body, bool close = false) {
    return fmt::format(
        "POST /jsonrpc HTTP/1.1\r\nHost: x\r\n{}Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
        close ? "Connection: close\r\n" : "", body.size(), body);
  }

  boost::asio::io_context io_;
  std::optional<boost::asio::ip::tcp::socket> socket_;
  std::string answer_;
};

class RepeatedStopSignals : public ::testing::TestWithParam<RepeatedSignalCase> {};

TEST_P(RepeatedStopSignals, EndTheRunWithZeroAfterOneCleanStop) {
  const RepeatedSignalCase& c = GetParam();
  // The bound the README states for one stop signal: the drain, then the
  // time for store work.
  const auto bound = server::kDrainTime + server::kStoreWorkTime;
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(fmt::format("round {} of {}", round + 1, kRounds));
    store_oskel::testing::TempDir dir;
    std::vector<std::string> args{"server", "--http-address", "127.0.0.1:0", "--rpc-address", "127.0.0.1:0",
                                  "--port", "0"};
    if (c.persistent) args.insert(args.end(), {"--storage", "oskel", "--storage-path", dir.file("braids.oskel")});
    ChildProcess server(args, testing::clean_env());
    // Every listener is up: the start is over.
    ASSERT_NE(testing::port_after(server, "Corvane rpc server listening on 127.0.0.1:"), 0) << server.out() << server.err();
    ASSERT_NE(testing::port_after(server, "JSON-RPC 2.0 TCP (newline-delimited) listening on 127.0.0.1:"), 0)
        << server.out();
    const auto http_port = testing::port_after(server, "REST + JSON-RPC 2.0 listening on http://127.0.0.1:");
    ASSERT_NE(http_port, 0) << server.out();
    std::optional<HeldRequest> held;
    if (c.more != MoreSignals::AfterCleanLine) {
      held.emplace(http_port);
      ASSERT_TRUE(held->answering()) << server.out();
    }

    server.signal(c.signal);
    const auto signalled = std::chrono::steady_clock::now();
    int sent = 1;
    // Sends one more every half millisecond while the child runs, reading
    // its output meanwhile, until `enough`.
    const auto flood = [&](const auto& enough) {
      while (server.running() && std::chrono::steady_clock::now() - signalled < bound && !enough()) {
        server.signal(c.signal);
        ++sent;
        server.drain();
        std::this_thread::sleep_for(500us);
      }
    };
    const auto never = [] { return false; };
    // The answer the stop waited for, once let go.
    std::string held_answer;
    switch (c.more) {
      case MoreSignals::BackToBack:
        // The held request keeps the process running.
        if (server.running()) {
          server.signal(c.signal);
          ++sent;
        }
        held_answer = held->release();
        break;
      case MoreSignals::UntilTheEnd:
        // Until the process has taken a second signal while it stops, then
        // on to its end.
        flood([&] { return server.out().find("while already shutting down") != std::string::npos; });
        held_answer = held->release();
        flood(never);
        break;
      case MoreSignals::AfterCleanLine:
        server.rewind();
        (void)server.wait_for_line("Corvane shut down", std::chrono::duration_cast<std::chrono::seconds>(bound));
        flood(never);
        break;
    }
    const auto code = server.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(
        bound - (std::chrono::steady_clock::now() - signalled)));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled);
    if (!code) {
      server.signal(SIGKILL);
      (void)server.wait();
    }
    EXPECT_EQ(code, std::optional<int>(0))
        << "after " << took.count() << " ms and " << sent << " signals (128 + n: ended by signal n)\n"
        << server.out().substr(0, 4000) << server.err().substr(0, 4000);
    EXPECT_NE(server.out().find("Corvane shut down cleanly"), std::string::npos) << server.out().substr(0, 4000);
    EXPECT_EQ(count_of(server.out(), "Received shutdown signal"), 1) << server.out().substr(0, 4000);
    if (c.more != MoreSignals::AfterCleanLine) {
      // A second signal was sent while the held request kept the process
      // running; one sent apart from the first was taken during the stop.
      EXPECT_GE(sent, 2);
      if (c.more == MoreSignals::UntilTheEnd) {
        EXPECT_EQ(count_of(server.out(), "while already shutting down"), 1) << server.out().substr(0, 4000);
      }
      // The request in flight was answered whole before the process ended.
      EXPECT_TRUE(held_answer.ends_with("]")) << held_answer.size() << " bytes: " << held_answer.substr(0, 200);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Timings, RepeatedStopSignals,
    ::testing::Values(RepeatedSignalCase{"SigintBackToBackInMemory", SIGINT, false, MoreSignals::BackToBack},
                      RepeatedSignalCase{"SigtermBackToBackPersistent", SIGTERM, true, MoreSignals::BackToBack},
                      RepeatedSignalCase{"SigintUntilTheEndInMemory", SIGINT, false, MoreSignals::UntilTheEnd},
                      RepeatedSignalCase{"SigintUntilTheEndPersistent", SIGINT, true, MoreSignals::UntilTheEnd},
                      RepeatedSignalCase{"SigtermUntilTheEndInMemory", SIGTERM, false, MoreSignals::UntilTheEnd},
                      RepeatedSignalCase{"SigtermUntilTheEndPersistent", SIGTERM, true, MoreSignals::UntilTheEnd},
                      RepeatedSignalCase{"SigintAfterTheCleanLinePersistent", SIGINT, true, MoreSignals::AfterCleanLine},
                      RepeatedSignalCase{"SigtermAfterTheCleanLineInMemory", SIGTERM, false, MoreSignals::AfterCleanLine}),
    repeated_signal_case_name);

}  // namespace
}  // namespace corvane::service

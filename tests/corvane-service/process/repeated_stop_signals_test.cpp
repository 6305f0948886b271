// More SIGINTs and SIGTERMs after the one that stops the executable, as a
// user pressing Ctrl-C again (or a supervisor repeating its SIGTERM) sends
// them. The handlers went with the run's last frame while the store still
// closed, after "Corvane shut down cleanly" was logged: a signal then ended
// the process by signal (exit 130 or 143) in most tries. From the moment
// the store is open until the process ends, the stop signals stay caught:
// every run ends with 0 within the stop's bound, having said that it shut
// down cleanly, and stopped once.
#include <chrono>
#include <csignal>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../../corvane-store-oskel/temp_dir.hpp"
#include "child_process.hpp"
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

    server.signal(c.signal);
    const auto signalled = std::chrono::steady_clock::now();
    int sent = 1;
    // Sends one more every half millisecond while the child runs, reading
    // its output meanwhile.
    auto flood = [&] {
      while (server.running() && std::chrono::steady_clock::now() - signalled < bound) {
        server.signal(c.signal);
        ++sent;
        server.drain();
        std::this_thread::sleep_for(500us);
      }
    };
    switch (c.more) {
      case MoreSignals::BackToBack:
        server.signal(c.signal);
        ++sent;
        break;
      case MoreSignals::UntilTheEnd:
        flood();
        break;
      case MoreSignals::AfterCleanLine:
        server.rewind();
        (void)server.wait_for_line("Corvane shut down", std::chrono::duration_cast<std::chrono::seconds>(bound));
        flood();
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
    // A second signal reached the running process, where the case sends
    // one for sure.
    if (c.more != MoreSignals::AfterCleanLine) {
      EXPECT_GE(sent, 2);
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

// One SIGINT ends the executable with 0, within the stop's bound, while
// typed RPC clients keep it busy: looping probes and creates, sending frames
// that wait for the memory budget, or holding a frame half sent. Each case
// stops the server several times in a row: a stop that crashes only now and
// then still fails it.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../../corvane-store-oskel/temp_dir.hpp"
#include "child_process.hpp"
#include "corvane-service/rpc/client.hpp"
#include "corvane-service/rpc/frame.hpp"
#include "corvane-service/server/serve_all.hpp"

namespace corvane::service {
namespace {

using testing::ChildProcess;
using namespace std::chrono_literals;

// What the typed clients do until their connection ends.
enum class Load {
  Probes,          // loop health checks
  ProbesAndCreates,  // half loop health checks, half loop creates
  LargeFrames,     // each sends one 8 MiB frame, more than the budget holds at once
  HalfFrames,      // each sends the head of a frame and a part of its payload, then waits
};

struct StopCase {
  const char* name;
  bool persistent;
  Load load;
  int clients;
  int stops;
};

std::string case_name(const ::testing::TestParamInfo<StopCase>& info) { return info.param.name; }
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

rpc::CorvaneRpcRequest create_request(int client, int n, std::size_t mime_bytes = 10) {
  rpc::CreateBraidRequest create;
  create.data_hash = core::types::ContentHash(fmt::format("sha256:{:032x}{:032x}", client, n));
  create.mime_type = std::string(mime_bytes, 't');
  create.size = 1;
  return rpc::CorvaneRpcRequest{rpc::request::CreateBraid{create}};
}

// A frame of exactly the largest payload: a create whose MIME type fills it.
std::vector<std::uint8_t> largest_frame(int client) {
  const auto probe = rpc::request_frame(1, create_request(client, 0, 0), rpc::RelativeDeadline{60, 0});
  const std::size_t fill = rpc::kMaxFramePayload - (probe.size() - rpc::kFrameHeaderSize) - 8;
  return rpc::request_frame(1, create_request(client, 0, fill), rpc::RelativeDeadline{60, 0});
}

// One client's work; returns once its connection has ended.
void run_client(std::uint16_t port, Load load, int client, std::atomic<int>& progress) {
  auto c = rpc::RpcClient::connect("127.0.0.1", port);
  if (!c) return;
  switch (load) {
    case Load::Probes:
    case Load::ProbesAndCreates: {
      const bool creates = load == Load::ProbesAndCreates && client % 2 == 1;
      for (int n = 0;; ++n) {
        const auto request = creates ? create_request(client, n) : rpc::CorvaneRpcRequest{rpc::request::HealthCheck{}};
        if (!c->call(request)) return;
        ++progress;
      }
    }
    case Load::LargeFrames: {
      ++progress;
      if (!c->send_raw(largest_frame(client))) return;
      while (c->receive()) {
      }
      return;
    }
    case Load::HalfFrames: {
      std::vector<std::uint8_t> frame = rpc::request_frame(1, create_request(client, 0, 4096), {60, 0});
      frame.resize(frame.size() / 2);
      if (!c->send_raw(frame)) return;
      ++progress;
      while (c->receive()) {
      }
      return;
    }
  }
}

class StopUnderTypedLoad : public ::testing::TestWithParam<StopCase> {};

// How many stops each case makes: its own count, or CORVANE_STOP_ROUNDS
// (bench/typed_stops.sh runs the table with more).
int rounds_of(const StopCase& c) {
  const char* chosen = std::getenv("CORVANE_STOP_ROUNDS");
  return chosen != nullptr && std::atoi(chosen) > 0 ? std::atoi(chosen) : c.stops;
}

TEST_P(StopUnderTypedLoad, EverySigintEndsTheRunWithZeroWithinItsBound) {
  const StopCase& c = GetParam();
  // The bound the README states: the drain, then the time for store work;
  // the process has ended by then.
  const auto bound = server::kDrainTime + server::kStoreWorkTime;
  const int rounds = rounds_of(c);
  for (int stop = 0; stop < rounds; ++stop) {
    SCOPED_TRACE(fmt::format("stop {} of {}", stop + 1, rounds));
    store_oskel::testing::TempDir dir;
    std::vector<std::string> args{"server", "--http-address", "127.0.0.1:0", "--rpc-address", "127.0.0.1:0",
                                  "--port", "0"};
    if (c.persistent) {
      args.insert(args.end(), {"--storage", "oskel", "--storage-path", dir.file("braids.oskel")});
    }
    auto env = testing::clean_env();
    // Large frames wait for a budget that holds only a few of them.
    if (c.load == Load::LargeFrames) env["CORVANE_MEMORY_BUDGET_MB"] = "32";
    ChildProcess server(args, env);
    const auto port = testing::port_after(server, "Corvane rpc server listening on 127.0.0.1:");
    ASSERT_NE(port, 0) << server.out() << server.err();

    std::atomic<int> progress{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < c.clients; ++i) clients.emplace_back([&, i] { run_client(port, c.load, i, progress); });
    // The load is under way, then one SIGINT: probes and creates answered
    // twice over, a large frame taken in while the others wait for the
    // budget, every half frame sent.
    const auto under_way = [&] {
      switch (c.load) {
        case Load::Probes:
        case Load::ProbesAndCreates: return progress >= 2 * c.clients;
        case Load::LargeFrames: return server.out().find("ReceiveRequest") != std::string::npos;
        case Load::HalfFrames: break;
      }
      return progress >= c.clients;
    };
    const auto warm = std::chrono::steady_clock::now() + 60s;
    while (!under_way() && std::chrono::steady_clock::now() < warm) server.drain(10ms);
    EXPECT_TRUE(under_way()) << "the load did not start within a minute";

    server.signal(SIGINT);
    const auto signalled = std::chrono::steady_clock::now();
    const auto code = server.wait_for(bound);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled);
    if (!code) {
      server.signal(SIGKILL);
      (void)server.wait();
    }
    for (auto& t : clients) t.join();
    // One line a stop, gathered by bench/typed_stops.sh.
    std::printf("stop: %s %d exit %s in %lld ms\n", c.name, stop + 1,
                code ? std::to_string(*code).c_str() : "none (killed)", static_cast<long long>(took.count()));
    EXPECT_EQ(code, std::optional<int>(0)) << "after " << took.count() << " ms (128 + n: ended by signal n)\n"
                                           << server.err().substr(0, 4000);
    EXPECT_NE(server.out().find("Corvane shut down cleanly"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Loads, StopUnderTypedLoad,
    ::testing::Values(StopCase{"FourProbingClientsInMemory", false, Load::Probes, 4, 6},
                      StopCase{"FourProbingClientsPersistent", true, Load::Probes, 4, 6},
                      StopCase{"ThirtyTwoProbingAndCreatingInMemory", false, Load::ProbesAndCreates, 32, 4},
                      StopCase{"ThirtyTwoProbingAndCreatingPersistent", true, Load::ProbesAndCreates, 32, 4},
                      StopCase{"LargeFramesWaitingForTheBudgetInMemory", false, Load::LargeFrames, 8, 3},
                      StopCase{"LargeFramesWaitingForTheBudgetPersistent", true, Load::LargeFrames, 8, 3},
                      StopCase{"HalfSentFramesInMemory", false, Load::HalfFrames, 8, 3},
                      StopCase{"HalfSentFramesPersistent", true, Load::HalfFrames, 8, 3}),
    case_name);

}  // namespace
}  // namespace corvane::service

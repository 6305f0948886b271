// The typed RPC over loopback: GetBraid against an in-memory store of
// 100,000 braids, with 64 requests in flight on each of 8 connections and
// the server on 4 threads; what an idle connection costs; and what clients
// that send requests with large answers and never read them cost.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>
#include <unistd.h>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <spdlog/spdlog.h>

#include "corvane-service/rpc/client.hpp"
#include "rpc_bench_setup.hpp"

namespace {

namespace asio = boost::asio;
using namespace corvane::service;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBraids = 100'000;
constexpr int kConnections = 8;
constexpr int kInFlight = 64;
constexpr int kServerThreads = 4;
constexpr int kRequestsPerConnection = 25'000;

// One server for the whole run.
struct Server {
  Server() : state(make_state()), rpc(state, kServerThreads) { port = rpc.port(); }
  static app::AppState make_state() {
    spdlog::set_level(spdlog::level::warn);
    return corvane::bench::filled_state(kBraids, ids);
  }

  static inline std::vector<corvane::core::types::BraidId> ids;
  app::AppState state;
  corvane::bench::RpcBenchServer rpc;
  std::uint16_t port = 0;
};

Server& server() {
  static Server s;
  return s;
}

void BM_GetBraidPipelined(benchmark::State& st) {
  Server& s = server();
  std::vector<double> latencies;
  std::size_t total = 0;
  for (auto _ : st) {
    std::vector<std::vector<double>> per(kConnections);
    std::vector<std::thread> clients;
    const auto start = Clock::now();
    for (int c = 0; c < kConnections; ++c) {
      clients.emplace_back([&, c] {
        auto client = rpc::RpcClient::connect("127.0.0.1", s.port).value();
        std::vector<Clock::time_point> sent(kRequestsPerConnection + 1);
        auto request = [&](int i) {
          const auto& id = Server::ids[static_cast<std::size_t>(c * 7919 + i * 31) % kBraids];
          return rpc::CorvaneRpcRequest{rpc::request::GetBraid{id}};
        };
        int next = 0;
        for (; next < kInFlight; ++next) {
          sent[static_cast<std::size_t>(next) + 1] = Clock::now();
          (void)client.send(request(next));
        }
        for (int done = 0; done < kRequestsPerConnection; ++done) {
          auto r = client.receive();
          if (!r) std::abort();
          per[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent[r->id]).count());
          if (next < kRequestsPerConnection) {
            sent[static_cast<std::size_t>(next) + 1] = Clock::now();
            (void)client.send(request(next));
            ++next;
          }
        }
      });
    }
    for (auto& t : clients) t.join();
    st.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    for (auto& v : per) latencies.insert(latencies.end(), v.begin(), v.end());
    total += static_cast<std::size_t>(kConnections) * kRequestsPerConnection;
  }
  std::sort(latencies.begin(), latencies.end());
  st.SetItemsProcessed(static_cast<std::int64_t>(total));
  st.counters["p50_us"] = latencies[latencies.size() / 2];
  st.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
}
BENCHMARK(BM_GetBraidPipelined)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Opens connections, has each answered once, then leaves them idle; the
// growth of the process's resident memory per connection covers both the
// server's side and the (small) client socket objects. They are fewer than
// the listener holds at the default budget of a machine of 4 GiB or more
// (1,820 at 512 MiB), which refuses the connections above its cap.
void BM_IdleConnectionMemory(benchmark::State& st) {
  Server& s = server();
  constexpr int kIdle = 1500;
  for (auto _ : st) {
    asio::io_context io;
    std::vector<asio::ip::tcp::socket> sockets;
    sockets.reserve(kIdle);
    const auto frame = rpc::request_frame(1, rpc::CorvaneRpcRequest{rpc::request::HealthLiveness{}}, {10, 0});
    const std::size_t before = resident_bytes();
    for (int i = 0; i < kIdle; ++i) {
      auto& sock = sockets.emplace_back(io);
      sock.connect({asio::ip::make_address("127.0.0.1"), s.port});
      asio::write(sock, asio::buffer(frame));
    }
    for (auto& sock : sockets) {
      std::uint8_t answer[8];
      asio::read(sock, asio::buffer(answer));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::size_t after = resident_bytes();
    st.counters["bytes_per_idle_connection"] =
        static_cast<double>(after > before ? after - before : 0) / static_cast<double>(kIdle);
  }
}
BENCHMARK(BM_IdleConnectionMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// Three connections each send 50 requests whose answer is about 7 MiB and
// never read: the growth of the process's resident memory once the server
// has gone as far as it will with them, and after the clients hang up.
void BM_UnreadAnswersMemory(benchmark::State& st) {
  constexpr int kClients = 3;
  constexpr int kRequests = 50;
  spdlog::set_level(spdlog::level::err);
  auto state = corvane::bench::empty_state();
  {
    auto& store = *state.store->store();
    const std::string big(1 << 20, 'x');
    for (int i = 0; i < 7; ++i) {
      auto b = corvane::core::braid::Braid::builder()
                   .data_hash(corvane::core::hash::sha256("large-" + std::to_string(i)))
                   .mime_type("text/plain")
                   .with_size(big.size())
                   .attributed_to(corvane::core::agents::Did("did:key:reader"))
                   .build();
      if (!b) std::abort();
      b->metadata.description = corvane::core::types::SharedText(big);
      (void)store.put(*b, corvane::core::memory::unlimited());
    }
  }
  corvane::bench::RpcBenchServer rpc(state, kServerThreads);
  std::vector<std::uint8_t> requests;
  for (int i = 1; i <= kRequests; ++i) {
    const auto f = rpc::request_frame(
        static_cast<std::uint64_t>(i),
        rpc::CorvaneRpcRequest{rpc::request::BraidsByAgent{corvane::core::agents::Did("did:key:reader")}}, {60, 0});
    requests.insert(requests.end(), f.begin(), f.end());
  }
  for (auto _ : st) {
    asio::io_context io;
    std::vector<asio::ip::tcp::socket> sockets;
    const std::size_t before = resident_bytes();
    std::size_t peak = before;
    for (int c = 0; c < kClients; ++c) {
      auto& sock = sockets.emplace_back(io);
      sock.connect({asio::ip::make_address("127.0.0.1"), rpc.port()});
      asio::write(sock, asio::buffer(requests));
    }
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      peak = std::max(peak, resident_bytes());
    }
    sockets.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::size_t after = resident_bytes();
    st.counters["rss_before_MiB"] = static_cast<double>(before) / (1 << 20);
    st.counters["rss_peak_MiB"] = static_cast<double>(peak) / (1 << 20);
    st.counters["rss_after_close_MiB"] = static_cast<double>(after) / (1 << 20);
  }
}
BENCHMARK(BM_UnreadAnswersMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// The typed RPC against JSON-RPC over HTTP, in one run and one process, on
// the same in-memory store of 100,000 braids: typed `GetBraid` and HTTP
// POST "/jsonrpc" `braid.get`, each server on the same number of threads,
// each loaded by the same clients (8 connections, 64 requests pipelined on
// each). The two roads take turns for a few rounds so that a change in the
// machine's load falls on both; every round prints both throughputs and
// their ratio, with the load average around the run.
//
//   rpc_vs_http_bench [requests-per-connection=25000] [rounds=3] [server-threads=4]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <spdlog/spdlog.h>

#include "corvane-core/encoding/compact.hpp"
#include "corvane-service/http/server.hpp"
#include "corvane-service/rpc/client.hpp"
#include "corvane-service/rpc/frame.hpp"
#include "corvane-service/server/service_router.hpp"
#include "rpc_bench_setup.hpp"

namespace {

namespace asio = boost::asio;
using namespace corvane::service;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBraids = 100'000;
constexpr int kConnections = 8;
constexpr int kInFlight = 64;

struct Figures {
  double per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
};

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Runs `client(c, latencies)` on each connection's own thread and sums up.
template <typename Client>
Figures load(int requests_per_connection, Client client) {
  std::vector<std::vector<double>> per(kConnections);
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int c = 0; c < kConnections; ++c) threads.emplace_back([&, c] { client(c, per[c]); });
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  Figures f;
  f.per_second = static_cast<double>(kConnections) * requests_per_connection / seconds;
  f.p50_us = all[all.size() / 2];
  f.p99_us = all[all.size() * 99 / 100];
  return f;
}

std::size_t pick(int c, int i) { return static_cast<std::size_t>(c * 7919 + i * 31) % kBraids; }

// A blocking typed RPC client that pipelines request frames on one
// connection and reads the answer frames through a large buffer, checking
// only each answer's identifier and that it is a found braid: as little
// client work as the HTTP client below does, so the two figures compare
// the servers.
class PipelinedTyped {
 public:
  explicit PipelinedTyped(std::uint16_t port) : socket_(io_) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    socket_.set_option(asio::ip::tcp::no_delay(true));
  }
  void send(const std::vector<std::uint8_t>& frame) { asio::write(socket_, asio::buffer(frame)); }
  // The next answer's request identifier; aborts on anything but a braid.
  std::uint64_t receive() {
    while (buffer_.size() - start_ < 4) fill();
    const std::uint32_t length = rpc::read_frame_length(buffer_.data() + start_);
    while (buffer_.size() - start_ < 4 + length) fill();
    corvane::core::encoding::compact::Reader r(std::span(buffer_.data() + start_ + 4, length));
    const auto id = r.varint();
    // Answered (not a server error), variant 1, success, a braid present.
    const auto answered = r.u8();
    const auto variant = r.varint();
    const auto outcome = r.u8();
    const auto present = r.u8();
    if (!id || !answered || *answered != 0 || !variant || *variant != 1 || !outcome || *outcome != 0 || !present ||
        *present != 1) {
      std::fprintf(stderr, "unexpected typed answer\n");
      std::abort();
    }
    start_ += 4 + length;
    return *id;
  }

 private:
  void fill() {
    if (start_ > 0) {
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
      start_ = 0;
    }
    const std::size_t old = buffer_.size();
    buffer_.resize(old + 64 * 1024);
    const std::size_t n = socket_.read_some(asio::buffer(buffer_.data() + old, 64 * 1024));
    buffer_.resize(old + n);
  }
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;
};

Figures typed_round(std::uint16_t port, const std::vector<corvane::core::types::BraidId>& ids, int n) {
  return load(n, [&](int c, std::vector<double>& latencies) {
    PipelinedTyped client(port);
    std::vector<Clock::time_point> sent(static_cast<std::size_t>(n) + 1);
    auto send = [&](int i) {
      const rpc::CorvaneRpcRequest request{rpc::request::GetBraid{ids[pick(c, i)]}};
      const auto frame = rpc::request_frame(static_cast<std::uint64_t>(i) + 1, request, {10, 0});
      sent[static_cast<std::size_t>(i) + 1] = Clock::now();
      client.send(frame);
    };
    int next = 0;
    for (; next < std::min(kInFlight, n); ++next) send(next);
    for (int done = 0; done < n; ++done) {
      const std::uint64_t id = client.receive();
      latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent[id]).count());
      if (next < n) send(next++);
    }
  });
}

// A blocking HTTP/1.1 client that pipelines requests on one connection and
// reads the answers in order (each framed by its Content-Length).
class PipelinedHttp {
 public:
  explicit PipelinedHttp(std::uint16_t port) : socket_(io_) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    socket_.set_option(asio::ip::tcp::no_delay(true));
  }
  void send(const std::string& request) { asio::write(socket_, asio::buffer(request)); }
  // The next answer's status and body.
  std::pair<int, std::string> receive() {
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n", scanned_)) == std::string::npos) {
      scanned_ = buffer_.size() > 3 ? buffer_.size() - 3 : 0;
      fill();
    }
    const int status = std::atoi(buffer_.c_str() + 9);
    std::size_t length = 0;
    for (const char* name : {"\r\nContent-Length:", "\r\ncontent-length:"}) {
      const auto at = buffer_.find(name);
      if (at != std::string::npos && at < end) length = std::strtoull(buffer_.c_str() + at + 17, nullptr, 10);
    }
    const std::size_t body = end + 4;
    while (buffer_.size() < body + length) fill();
    std::pair<int, std::string> out{status, buffer_.substr(body, length)};
    buffer_.erase(0, body + length);
    scanned_ = 0;
    return out;
  }

 private:
  void fill() {
    char chunk[64 * 1024];
    const std::size_t n = socket_.read_some(asio::buffer(chunk));
    buffer_.append(chunk, n);
  }
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  std::string buffer_;
  std::size_t scanned_ = 0;
};

Figures http_round(std::uint16_t port, const std::vector<std::string>& ids, int n) {
  return load(n, [&](int c, std::vector<double>& latencies) {
    PipelinedHttp client(port);
    std::deque<Clock::time_point> sent;
    auto send = [&](int i) {
      const std::string body =
          R"({"jsonrpc":"2.0","method":"braid.get","params":{"id":")" + ids[pick(c, i)] + R"("},"id":)" +
          std::to_string(i + 1) + "}";
      std::string request = "POST /jsonrpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
      request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      sent.push_back(Clock::now());
      client.send(request);
    };
    int next = 0;
    for (; next < std::min(kInFlight, n); ++next) send(next);
    for (int done = 0; done < n; ++done) {
      auto [status, body] = client.receive();
      if (status != 200 || body.find("\"result\"") == std::string::npos) {
        std::fprintf(stderr, "unexpected answer %d: %s\n", status, body.c_str());
        std::abort();
      }
      latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent.front()).count());
      sent.pop_front();
      if (next < n) send(next++);
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 25'000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const int threads = argc > 3 ? std::atoi(argv[3]) : 4;
  spdlog::set_level(spdlog::level::err);

  std::vector<corvane::core::types::BraidId> ids;
  auto state = corvane::bench::filled_state(kBraids, ids);
  std::vector<std::string> id_texts;
  for (const auto& id : ids) id_texts.push_back(id.str());

  // The typed RPC server: its listener on `threads` threads.
  corvane::bench::RpcBenchServer rpc_server(state, threads);
  const auto rpc_port = rpc_server.port();

  // The HTTP server over the same state, on as many threads.
  http::ServerOptions options;
  options.threads = static_cast<unsigned>(threads);
  http::HttpServer http_server(std::make_shared<const http::Router>(server::create_router(state, {})), options);
  const auto http_port = http_server.start("127.0.0.1", 0).value();

  std::printf("%zu braids; %d connections x %d pipelined, %d requests each; servers on %d threads\n", kBraids,
              kConnections, kInFlight, requests, threads);
  std::printf("load average before: %s (%u cpus)\n", load_average().c_str(), std::thread::hardware_concurrency());
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    const Figures typed = typed_round(rpc_port, ids, requests);
    const Figures web = http_round(http_port, id_texts, requests);
    ratios.push_back(typed.per_second / web.per_second);
    std::printf("round %d: typed GetBraid %9.0f/s (p50 %6.0f us, p99 %6.0f us)   "
                "HTTP braid.get %9.0f/s (p50 %6.0f us, p99 %6.0f us)   ratio %.2fx\n",
                r + 1, typed.per_second, typed.p50_us, typed.p99_us, web.per_second, web.p50_us, web.p99_us,
                ratios.back());
    std::fflush(stdout);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("median ratio typed / HTTP: %.2fx\n", ratios[ratios.size() / 2]);
  std::printf("load average after: %s\n", load_average().c_str());

  http_server.shutdown();
  return 0;
}

// What clients sending the largest requests make the server hold.
//
//   memory_budget_bench CORVANE [--connections N] [--requests R] [--interval S] [--settle S] [--budget-mb M]
//
// Starts the given corvane executable (in-memory store, every listener on
// 127.0.0.1 with ports of the system's choosing) and opens N connections
// (default 96) on the typed RPC port and N on the newline TCP port. Each
// sends R (default 2) valid requests of 8 MiB, one after another, each
// spread evenly over S seconds (default 25) and then waits for its answer: a
// client that completes one whole request within every time limit. Meanwhile
// another client sends a small request on each port every second and times
// its answer, and the server's resident memory is sampled from /proc. When
// the load ends the connections are closed, and after --settle seconds
// (default 5) the settled memory is read. --budget-mb sets the server's
// CORVANE_MEMORY_BUDGET_MB. Traffic goes to 127.0.0.1 only; the run is
// bounded by R * S plus the time limits.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "corvane-service/rpc/client.hpp"
#include "corvane-service/rpc/frame.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace rpc = corvane::service::rpc;

struct Settings {
  std::string binary;
  int connections = 96;
  int requests = 2;
  double interval = 25;
  double settle = 5;
  std::optional<std::string> budget_mb;
};

// The server as a child process; its output is read on a thread of its own
// so that it never stalls on a full pipe.
class Server {
 public:
  explicit Server(const Settings& s) {
    int out[2];
    if (::pipe(out) != 0) std::exit(1);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      ::close(out[0]);
      if (s.budget_mb) ::setenv("CORVANE_MEMORY_BUDGET_MB", s.budget_mb->c_str(), 1);
      std::vector<std::string> args = {s.binary,        "server",          "--http-address", "127.0.0.1:0",
                                       "--rpc-address", "127.0.0.1:0",     "--port",         "0",
                                       "--log-level",   "info",           "-s",             "memory"};
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(s.binary.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    fd_ = out[0];
    reader_ = std::thread([this] {
      char buf[65536];
      for (;;) {
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) return;
        std::lock_guard lock(mu_);
        if (text_.size() < (1 << 20)) text_.append(buf, static_cast<std::size_t>(n));
      }
    });
  }
  ~Server() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reader_.join();
    ::close(fd_);
  }

  // The port in the first log line holding `needle`, waiting up to 60 s.
  std::uint16_t port_after(const std::string& needle) {
    const std::regex tail(R"(127\.0\.0\.1:(\d+))");
    for (int i = 0; i < 600; ++i) {
      {
        std::lock_guard lock(mu_);
        const auto at = text_.find(needle);
        if (at != std::string::npos) {
          const auto end = text_.find('\n', at);
          const std::string line = text_.substr(at, end == std::string::npos ? std::string::npos : end - at);
          std::smatch m;
          if (std::regex_search(line, m, tail)) return static_cast<std::uint16_t>(std::stoi(m[1]));
        }
      }
      std::this_thread::sleep_for(100ms);
    }
    std::lock_guard lock(mu_);
    std::fprintf(stderr, "the server did not say \"%s\":\n%s\n", needle.c_str(), text_.c_str());
    std::exit(1);
  }

  [[nodiscard]] int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::string text_;
};

// VmRSS and VmHWM of a process, in MiB.
struct Rss {
  double now = 0;
  double peak = 0;
};

Rss rss_of(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  Rss out;
  std::string key;
  while (status >> key) {
    double kib = 0;
    if (key == "VmRSS:" && status >> kib) out.now = kib / 1024;
    if (key == "VmHWM:" && status >> kib) out.peak = kib / 1024;
  }
  return out;
}

// A blocking loopback connection whose reads and writes give up after `limit`.
int connect_to(std::uint16_t port, std::chrono::seconds limit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  timeval tv{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t sent = ::send(fd, p, n, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    p += sent;
    n -= static_cast<std::size_t>(sent);
  }
  return true;
}

bool recv_all(int fd, char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// Reads one answer: a frame, or a line.
bool read_frame(int fd) {
  std::uint8_t head[4];
  if (!recv_all(fd, reinterpret_cast<char*>(head), 4)) return false;
  std::string body(rpc::read_frame_length(head), '\0');
  return recv_all(fd, body.data(), body.size());
}

bool read_line(int fd) {
  char c = 0;
  for (;;) {
    if (::recv(fd, &c, 1, 0) != 1) return false;
    if (c == '\n') return true;
  }
}

std::string as_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A typed RPC frame of exactly 8 MiB of payload whose answer is small.
std::string large_frame(std::uint64_t id) {
  std::size_t pad = rpc::kMaxFramePayload - 64;
  for (int round = 0; round < 8; ++round) {
    const corvane::core::agents::Did agent("did:key:" + std::string(pad, 'a'));
    auto frame = rpc::request_frame(id, rpc::CorvaneRpcRequest{rpc::request::BraidsByAgent{agent}},
                                    rpc::RelativeDeadline{120, 0});
    const std::size_t payload = frame.size() - rpc::kFrameHeaderSize;
    if (frame.size() > rpc::kFrameHeaderSize && payload == rpc::kMaxFramePayload) return as_text(frame);
    if (frame.size() <= rpc::kFrameHeaderSize) {
      pad -= 16;  // too large: nothing was framed
    } else {
      pad += rpc::kMaxFramePayload - payload;
    }
  }
  std::fprintf(stderr, "could not build an 8 MiB frame\n");
  std::exit(1);
}

// A JSON-RPC line of exactly 8 MiB (line feed not counted): a small query
// behind white space.
std::string large_line(int id) {
  const std::string query =
      R"({"jsonrpc":"2.0","method":"braid.query","params":{"filter":{}},"id":)" + std::to_string(id) + "}";
  return std::string(rpc::kMaxFramePayload - query.size(), ' ') + query + "\n";
}

struct Tally {
  std::atomic<int> answered{0};
  std::atomic<int> closed{0};  // connections the server closed (or that could not send)
};

// One loaded connection: `requests` requests, each spread over `interval`.
void load(std::uint16_t port, const std::vector<std::string>& requests, bool framed, double interval,
          std::atomic<bool>& stop, Tally& tally) {
  const int fd = connect_to(port, 60s);
  if (fd < 0) {
    ++tally.closed;
    return;
  }
  constexpr int kSlices = 50;
  for (const auto& request : requests) {
    const auto start = Clock::now();
    const std::size_t slice = (request.size() + kSlices - 1) / kSlices;
    bool ok = true;
    for (int i = 0; i < kSlices && ok && !stop; ++i) {
      const std::size_t at = static_cast<std::size_t>(i) * slice;
      if (at >= request.size()) break;
      ok = send_all(fd, request.data() + at, std::min(slice, request.size() - at));
      std::this_thread::sleep_until(start + std::chrono::duration<double>(interval * (i + 1) / kSlices));
    }
    if (stop) break;
    if (ok) ok = framed ? read_frame(fd) : read_line(fd);
    if (!ok) {
      ++tally.closed;
      ::close(fd);
      return;
    }
    ++tally.answered;
  }
  ::close(fd);
}

struct Probe {
  std::vector<double> ms;
  int failed = 0;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

Settings parse(int argc, char** argv) {
  Settings s;
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: %s CORVANE [--connections N] [--requests R] [--interval S] [--settle S] [--budget-mb M]\n",
                 argv[0]);
    std::exit(2);
  }
  s.binary = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--connections") {
      s.connections = std::clamp(std::stoi(value), 1, 1000);
    } else if (flag == "--requests") {
      s.requests = std::clamp(std::stoi(value), 1, 10);
    } else if (flag == "--interval") {
      s.interval = std::clamp(std::stod(value), 0.0, 60.0);
    } else if (flag == "--settle") {
      s.settle = std::clamp(std::stod(value), 0.0, 60.0);
    } else if (flag == "--budget-mb") {
      s.budget_mb = value;
    } else {
      std::fprintf(stderr, "unknown option %s\n", flag.c_str());
      std::exit(2);
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const Settings settings = parse(argc, argv);
  std::vector<std::string> frames;
  std::vector<std::string> lines;
  for (int r = 0; r < settings.requests; ++r) {
    frames.push_back(large_frame(static_cast<std::uint64_t>(r + 1)));
    lines.push_back(large_line(r + 1));
  }
  const std::string probe_frame = as_text(rpc::request_frame(
      1, rpc::CorvaneRpcRequest{rpc::request::HealthLiveness{}}, rpc::RelativeDeadline{10, 0}));
  const std::string probe_line = R"({"jsonrpc":"2.0","method":"braid.query","params":{"filter":{}},"id":1})" "\n";

  Server server(settings);
  const std::uint16_t rpc_port = server.port_after("Corvane rpc server listening on");
  const std::uint16_t tcp_port = server.port_after("JSON-RPC 2.0 TCP (newline-delimited) listening on");
  std::this_thread::sleep_for(1s);
  const Rss resting = rss_of(server.pid());

  std::atomic<bool> stop{false};
  std::atomic<bool> loading{true};
  double peak_rss = resting.now;
  std::thread sampler([&] {
    while (loading) {
      peak_rss = std::max(peak_rss, rss_of(server.pid()).now);
      std::this_thread::sleep_for(100ms);
    }
  });
  // A small request on each port every second, from clients of their own.
  Probe rpc_probe, tcp_probe;
  std::thread prober([&] {
    while (loading) {
      const auto next = Clock::now() + 1s;
      for (const bool framed : {true, false}) {
        auto& probe = framed ? rpc_probe : tcp_probe;
        const auto start = Clock::now();
        const int fd = connect_to(framed ? rpc_port : tcp_port, 30s);
        const auto& request = framed ? probe_frame : probe_line;
        const bool ok = fd >= 0 && send_all(fd, request.data(), request.size()) && (framed ? read_frame(fd) : read_line(fd));
        if (fd >= 0) ::close(fd);
        if (ok) {
          probe.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        } else {
          ++probe.failed;
        }
      }
      std::this_thread::sleep_until(next);
    }
  });

  std::printf("load: %d connections each on the typed RPC and newline TCP ports, %d requests of 8 MiB each, "
              "each sent over %.0f s\n",
              settings.connections, settings.requests, settings.interval);
  std::fflush(stdout);
  Tally rpc_tally, tcp_tally;
  const auto load_start = Clock::now();
  {
    std::vector<std::thread> clients;
    for (int i = 0; i < settings.connections; ++i) {
      clients.emplace_back(load, rpc_port, std::cref(frames), true, settings.interval, std::ref(stop),
                           std::ref(rpc_tally));
      clients.emplace_back(load, tcp_port, std::cref(lines), false, settings.interval, std::ref(stop),
                           std::ref(tcp_tally));
    }
    for (auto& t : clients) t.join();
  }
  const double load_seconds = std::chrono::duration<double>(Clock::now() - load_start).count();
  const Rss after_load = rss_of(server.pid());
  loading = false;
  sampler.join();
  prober.join();
  std::this_thread::sleep_for(std::chrono::duration<double>(settings.settle));
  const Rss settled = rss_of(server.pid());

  std::printf("\n%-34s %10s\n", "server memory", "MiB");
  std::printf("%-34s %10.1f\n", "resting (VmRSS before the load)", resting.now);
  std::printf("%-34s %10.1f\n", "peak (VmHWM)", settled.peak);
  std::printf("%-34s %10.1f\n", "highest VmRSS sampled", peak_rss);
  std::printf("%-34s %10.1f\n", "VmRSS when the load ended", after_load.now);
  std::printf("%-34s %10.1f\n", ("settled (VmRSS " + std::to_string(static_cast<int>(settings.settle)) + " s later)").c_str(),
              settled.now);
  std::printf("\nload ran %.1f s\n", load_seconds);
  std::printf("%-10s %10s %10s %10s\n", "port", "requests", "answered", "closed");
  const int asked = settings.connections * settings.requests;
  std::printf("%-10s %10d %10d %10d\n", "typed RPC", asked, rpc_tally.answered.load(), rpc_tally.closed.load());
  std::printf("%-10s %10d %10d %10d\n", "TCP", asked, tcp_tally.answered.load(), tcp_tally.closed.load());
  std::printf("\n%-22s %6s %6s %10s %10s %10s\n", "small request probe", "ok", "failed", "median ms", "p99 ms",
              "max ms");
  for (const bool framed : {true, false}) {
    const auto& p = framed ? rpc_probe : tcp_probe;
    std::printf("%-22s %6zu %6d %10.2f %10.2f %10.2f\n", framed ? "typed RPC liveness" : "TCP braid.query",
                p.ms.size(), p.failed, percentile(p.ms, 0.5), percentile(p.ms, 0.99), percentile(p.ms, 1.0));
  }
  return 0;
}

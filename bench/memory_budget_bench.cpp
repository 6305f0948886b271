// What clients make the server hold, shape by shape.
//
//   memory_budget_bench CORVANE [--shape NAME] [--connections N] [--budget-mb M] [--auth-mode MODE]
//                       [--hold S] [--read-bytes B] [--read-every S] [--braids N] [--braid-bytes B]
//                       [--requests R] [--interval S] [--settle S] [--sigint-after S|off] [--sigint-limit S]
//                       [--rss-cap-mb M] [--storage memory|oskel] [--members N] [--contributions N]
//                       [--duration S] [--ledger-bytes B]
//
// Starts the given corvane executable (every listener on 127.0.0.1 with
// ports of the system's choosing; the in-memory store, or the persistent
// store in a fresh temporary directory removed afterwards where the shape
// says so or --storage oskel), fills the store when the shape needs one,
// sends the shape's setup requests, and loads it with one shape of clients:
//
//   slow-tools-http  N (100) HTTP connections, each POSTing a 64 KiB JSON-RPC
//                    batch of "tools.list" (the gate enforced unless
//                    --auth-mode says otherwise) and reading the answer
//                    slowly.
//   slow-query-http  N (128) HTTP connections, each POSTing a small
//                    "braid.query" with a limit of 100,000,000 (its answer
//                    the whole store), read slowly.
//   slow-query-tcp   the same as N (100) newline TCP lines.
//   slow-query-rpc   the same as N (100) typed RPC query_braids frames.
//   whole-store      N (24) "braid.query" calls with a limit of 100,000,000,
//                    half over HTTP and half over newline TCP, whose answers
//                    are read only after --hold seconds.
//
// The largest requests each listener reads, at once (default, parsed-tcp,
// parsed-http, decoded-rpc, mixed, mixed-plain): see
// memory_budget_largest_requests.cpp. Creates with one text member as long
// as a frame or a line takes, at once (typed-creates-*, large-texts-mixed):
// see memory_budget_large_texts.cpp.
//
// Shapes that store and read back:
//
//   scan-large-braid   persistent store. The store holds --braids (100)
//                      braids and one more, created over newline TCP,
//                      whose metadata holds ≈300 KB of "[[],[],…]" under
//                      one key of its free map. N (1) clients on each of
//                      newline TCP, HTTP JSON-RPC, HTTP REST and typed RPC
//                      scan it, one request after another, R (5) times
//                      over: a query with a limit of 1, a read by the
//                      content hash of another braid, and a query of the
//                      whole store. Scans answered
//                      "server busy" are counted; the budget is free, so
//                      there must be none. Then the server is stopped with
//                      a SIGINT, started again on the same store, and
//                      scanned again in the same way.
//   scan-tagged-braid  the same with a braid of 300,000 tags.
//   reads-large-braid  persistent store holding one meta-braid of --members
//                      (300,000) identifiers, created by a typed RPC frame;
//                      N (8) newline TCP clients "braid.get" it R (3) times
//                      each, their first reads completing together.
//   meta-braid-rpc     persistent store; N (4) typed RPC create_meta_braid
//                      frames of --members (4,000,000) identifiers,
//                      completing together.
//   meta-braid-tcp     persistent store; N (1) newline TCP lines of 8 MiB of
//                      "compression.create_meta_braid" (≈2.8 M identifiers,
//                      or --members), completing together.
//   meta-braid-past-line  the same as one line of --members (500,000)
//                      identifiers: a request of 1.5 MB whose braid, written
//                      as JSON (≈19 bytes an identifier), passes the 8 MiB
//                      line limit.
//   compress-rpc       N (16) typed RPC compress_session frames of 8 MiB,
//                      completing together: sessions of ≈57,000 committed
//                      vertices in chains of eight from a root, each chain
//                      by an agent of its own.
//   record-session     persistent store; N (1) newline TCP lines of
//                      "contribution.record_session" of --contributions
//                      (40,000) contributions (≈3 MB), completing together;
//                      a client waits up to 600 s for its answer (each
//                      contribution is stored as a write of its own).
//   creates-under-queries  the store filled as for the query shapes; N (8)
//                      clients, half over newline TCP and half over HTTP
//                      JSON-RPC, each send R (5) "braid.create" calls of
//                      150 KB braids one after another, starting 2 s in,
//                      while 12 newline TCP clients query the whole store,
//                      one query after another, until the creates are done.
//   creates-past-share  on an idle server, one request at a time: over
//                      newline TCP and HTTP JSON-RPC "braid.create" of
//                      braids whose metadata holds growing numbers of tags
//                      (20,000 to 600,000) or of nested empty lists (50,000
//                      to 4,000,000), the same as typed create_braid
//                      frames, REST POST /api/v1/braids of growing numbers
//                      of tags, and newline TCP "contribution.record_session"
//                      of 5,000 to 40,000 contributions (--contributions:
//                      up to that many); each series goes from below the
//                      stored share of the budget to the largest request
//                      the listener reads (newline TCP and typed 8 MiB,
//                      HTTP 2 MiB). Each answer is reported, by kind:
//                      stored, "too large", over the whole budget, busy,
//                      other; one answered busy is sent again up to three
//                      times, a second apart.
//
// Shapes for stopping, and for what the store keeps:
//
//   shutdown-scans     persistent store of --braids (3000) braids; N (32)
//                      newline TCP clients query the whole store, one query
//                      after another, for --duration (20) s.
//   shutdown-recordings  the same store; N (16) newline TCP clients each
//                      query the whole store, then record a new session of
//                      --contributions (3000) contributions (each stored as
//                      a durable write of its own), and again, for
//                      --duration s.
//   ledger-session     one newline TCP "contribution.record_session" of
//                      --contributions (300) contributions whose session
//                      carries a ledger entry of --ledger-bytes (1 MiB; 0:
//                      none); the settled memory less the resting is what
//                      the store keeps for it.
//
// Clients of the looping shapes go on under the SIGINT below until the
// server has exited.
//
// Every braid these shapes write has an identifier known beforehand. What
// each write was answered is kept; after the load, with nothing else
// running, each write not answered with its result is read back by
// identifier over newline TCP ("braid.get"; for a recorded session, one
// read per contribution) to tell whether it was stored nonetheless, and
// each write answered busy is then sent again once, as a client told to
// retry would. The report counts the writes answered busy that were
// stored (there must be none) and what the retries were answered ("already
// exists" tells that the busy write had been stored).
//
// Requests that complete together are sent whole but for their last byte,
// which each client sends once all have got that far, or once none has for
// 2 s (the server may take the bytes of some only later); those come later.
// A slow reader reads --read-bytes (4096) every --read-every (5) s until
// --hold (45; whole-store 20, below the servers' 30 s write limit) seconds
// after its request, then the rest at full speed. The store of the query
// shapes holds --braids (6000) braids whose JSON form is about --braid-bytes
// (1400) long.
//
// Meanwhile other clients send a small request every second on every
// listener (HTTP GET /health and JSON-RPC "health.liveness", newline TCP
// "health.liveness", typed RPC liveness) and time its answer, and the
// server's resident memory is sampled every 50 ms from /proc; VmHWM is
// reset after the store is filled and prepared. When the load ends the
// connections are closed, and after --settle (5) s the settled memory is
// read. Then a fresh server (on a fresh store, filled and prepared again)
// gets the same load and one SIGINT --sigint-after seconds into it (by
// default half the time the measured load took, at most 30 s; "off": no
// such run); the time it takes to exit (at most --sigint-limit, 120 s,
// then it is killed), its exit status and when it logged "Corvane shut
// down cleanly" are reported. A server whose VmRSS
// passes --rss-cap-mb (8192) is killed by the bench, so that no shape takes
// the machine's memory; the report says so. --budget-mb sets
// CORVANE_MEMORY_BUDGET_MB (unset: the server's default), --auth-mode
// CORVANE_AUTH_MODE. Traffic goes to 127.0.0.1 only, and every wait is
// bounded: the run ends by itself.
//
// The report ends with a summary, one row per measured load (lines
// "table: " for the head and "row: " for each row, Markdown): peak and
// settled memory, as VmRSS and as the server's own memory (RssAnon, without
// the pages of the persistent store's mapped file; its peak is the highest
// sample), beside the ceiling the budget allows (the resting RssAnon, the
// budget the server says it took, and what each connection of the load and
// of the probes may hold outside the budget, the listeners' stated
// figures), the probes' median and p99 taken together, the writes answered
// busy that were stored nonetheless, and the answers "server busy" to the
// requests that write nothing (for the scan shapes, whose load leaves the
// budget free, every one of them is false).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "corvane-compression/session.hpp"
#include "corvane-core/encoding/api.hpp"
#include "corvane-core/hash/sha256.hpp"
#include "corvane-service/http/server.hpp"
#include "corvane-service/listener/tcp_jsonrpc_listener.hpp"
#include "corvane-service/rpc/client.hpp"
#include "corvane-service/rpc/connection.hpp"
#include "corvane-service/rpc/frame.hpp"
#include "memory_budget_shape.hpp"

namespace {

using namespace memory_budget;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Sleeps until `until`, waking every 100 ms to look at `stop`; false when it
// was set.
bool nap_until(Clock::time_point until, const std::atomic<bool>& stop) {
  while (Clock::now() < until) {
    if (stop) return false;
    std::this_thread::sleep_until(std::min(until, Clock::now() + 100ms));
  }
  return !stop;
}

// VmRSS and VmHWM of a process, and the part of VmRSS that is its own
// memory (RssAnon: not the pages of files it maps, such as the persistent
// store's), in MiB.
struct Rss {
  double now = 0;
  double peak = 0;
  double anon = 0;
};

Rss rss_of(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  Rss out;
  std::string key;
  while (status >> key) {
    double kib = 0;
    if (key == "VmRSS:" && status >> kib) out.now = kib / 1024;
    if (key == "VmHWM:" && status >> kib) out.peak = kib / 1024;
    if (key == "RssAnon:" && status >> kib) out.anon = kib / 1024;
  }
  return out;
}

// ---------------------------------------------------------------------------
// The server as a child process. Its output is read on a thread of its own so
// that it never stalls on a full pipe, and its memory is sampled every 50 ms
// on another, which kills it when it passes the cap: a shape that would take
// the machine's memory ends there instead.

class Server {
 public:
  // `store_file`: the persistent store's database file; none: the
  // in-memory store.
  Server(const Settings& s, const std::optional<std::string>& auth_mode, const std::optional<std::string>& store_file)
      : cap_mib_(s.rss_cap_mib) {
    int out[2];
    if (::pipe(out) != 0) std::exit(1);
    pid_ = ::fork();
    if (pid_ == 0) {
      // A bench that ends without ending its server takes the server along.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      ::close(out[0]);
      if (s.budget_mb) ::setenv("CORVANE_MEMORY_BUDGET_MB", s.budget_mb->c_str(), 1);
      if (auth_mode) ::setenv("CORVANE_AUTH_MODE", auth_mode->c_str(), 1);
      std::vector<std::string> args = {s.binary,        "server",      "--http-address", "127.0.0.1:0",
                                       "--rpc-address", "127.0.0.1:0", "--port",         "0",
                                       "--log-level",   "info"};
      if (store_file) {
        args.insert(args.end(), {"-s", "oskel", "--storage-path", *store_file});
      } else {
        args.insert(args.end(), {"-s", "memory"});
      }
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
        const std::string_view got(buf, static_cast<std::size_t>(n));
        if (head_.size() < kKeep) {
          head_.append(got.substr(0, kKeep - head_.size()));
        }
        const std::size_t from = tail_.size() > kCleanStop.size() ? tail_.size() - kCleanStop.size() : 0;
        tail_.append(got);
        if (!clean_stop_at_ && tail_.find(kCleanStop, from) != std::string::npos) clean_stop_at_ = Clock::now();
        if (tail_.size() > 2 * kKeep) tail_.erase(0, tail_.size() - kKeep);
      }
    });
    watch_ = std::thread([this] {
      while (!watched_) {
        const Rss now = rss_of(pid_);
        const double rss = now.now;
        {
          std::lock_guard lock(mu_);
          samples_.emplace_back(Clock::now(), rss);
          anon_.emplace_back(Clock::now(), now.anon);
          if (rss > cap_mib_ && !killed_at_) {
            killed_at_ = rss;
            ::kill(pid_, SIGKILL);
          }
        }
        std::this_thread::sleep_for(50ms);
      }
    });
  }
  ~Server() {
    if (!status_ && !signal_and_wait(SIGTERM, 30s)) signal_and_wait(SIGKILL, 30s);
    watched_ = true;
    watch_.join();
    reader_.join();
    ::close(fd_);
  }

  // The port in the first log line holding `needle`, waiting up to 60 s.
  std::uint16_t port_after(const std::string& needle) {
    const std::regex tail(R"(127\.0\.0\.1:(\d+))");
    for (int i = 0; i < 600; ++i) {
      {
        std::lock_guard lock(mu_);
        const auto at = head_.find(needle);
        if (at != std::string::npos) {
          const auto end = head_.find('\n', at);
          const std::string line = head_.substr(at, end == std::string::npos ? std::string::npos : end - at);
          std::smatch m;
          if (std::regex_search(line, m, tail)) return static_cast<std::uint16_t>(std::stoi(m[1]));
        }
      }
      std::this_thread::sleep_for(100ms);
    }
    std::lock_guard lock(mu_);
    std::fprintf(stderr, "the server did not say \"%s\":\n%s\n", needle.c_str(), head_.c_str());
    std::exit(1);
  }

  [[nodiscard]] int pid() const { return pid_; }

  // The memory budget (MiB) the server says it took at start, if it said.
  [[nodiscard]] std::optional<double> budget_mib() {
    const std::regex said(R"(memory budget for client requests and answers: (\d+) MiB)");
    std::lock_guard lock(mu_);
    std::smatch m;
    if (!std::regex_search(head_, m, said)) return std::nullopt;
    return std::stod(m[1]);
  }

  // Sends `signal` and waits up to `limit` for the process to end: its wait
  // status and the seconds it took, or nothing when it is still running.
  std::optional<std::pair<int, double>> signal_and_wait(int signal, std::chrono::seconds limit) {
    const auto start = Clock::now();
    ::kill(pid_, signal);
    while (Clock::now() - start < limit) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        return std::pair{status, seconds_since(start)};
      }
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }

  // VmRSS samples (MiB) taken from `from` on.
  [[nodiscard]] std::vector<std::pair<Clock::time_point, double>> samples_since(Clock::time_point from) {
    std::lock_guard lock(mu_);
    std::vector<std::pair<Clock::time_point, double>> out;
    for (const auto& sample : samples_) {
      if (sample.first >= from) out.push_back(sample);
    }
    return out;
  }

  // The highest RssAnon (MiB) sampled from `from` to `to`.
  [[nodiscard]] double highest_anon(Clock::time_point from, Clock::time_point to) {
    std::lock_guard lock(mu_);
    double highest = 0;
    for (const auto& [t, anon] : anon_) {
      if (t >= from && t <= to) highest = std::max(highest, anon);
    }
    return highest;
  }

  // When it first logged that it shut down cleanly, if it did.
  [[nodiscard]] std::optional<Clock::time_point> clean_stop_at() {
    std::lock_guard lock(mu_);
    return clean_stop_at_;
  }

  // The VmRSS (MiB) at which the watch killed the server, if it did.
  [[nodiscard]] std::optional<double> killed_at() {
    std::lock_guard lock(mu_);
    return killed_at_;
  }

  // The last `count` lines of its output that hold one of `words`.
  [[nodiscard]] std::vector<std::string> lines_with(const std::vector<std::string>& words, std::size_t count) {
    std::lock_guard lock(mu_);
    std::vector<std::string> found;
    std::size_t at = 0;
    while (at < tail_.size()) {
      const auto end = std::min(tail_.find('\n', at), tail_.size());
      const std::string_view line = std::string_view(tail_).substr(at, end - at);
      if (std::any_of(words.begin(), words.end(), [&](const auto& w) { return line.find(w) != line.npos; })) {
        found.emplace_back(line);
      }
      at = end + 1;
    }
    if (found.size() > count) found.erase(found.begin(), found.end() - static_cast<std::ptrdiff_t>(count));
    return found;
  }

 private:
  static constexpr std::size_t kKeep = 256 * 1024;
  static constexpr std::string_view kCleanStop = "Corvane shut down cleanly";
  double cap_mib_;
  int pid_ = -1;
  int fd_ = -1;
  std::optional<int> status_;
  std::atomic<bool> watched_{false};
  std::thread reader_;
  std::thread watch_;
  std::mutex mu_;
  std::string head_;  // the first output, where the ports are
  std::string tail_;  // the last output
  std::vector<std::pair<Clock::time_point, double>> samples_;
  std::vector<std::pair<Clock::time_point, double>> anon_;  // RssAnon, sampled with samples_
  std::optional<double> killed_at_;
  std::optional<Clock::time_point> clean_stop_at_;
};

// Starts VmHWM again from the present VmRSS, so that the peak is the load's
// and not the filling of the store.
bool reset_peak(int pid) {
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

// A fresh directory of the system's temporary directory for a persistent
// store, removed with what the servers wrote there when the last server on
// it is done (and, should the bench end early, when it exits).
class DataDir {
 public:
  DataDir() {
    std::string name = (std::filesystem::temp_directory_path() / "memory-budget-bench-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) {
      std::fprintf(stderr, "cannot make a temporary directory: %s\n", std::strerror(errno));
      std::exit(1);
    }
    path_ = name;
    std::lock_guard lock(mu());
    if (open().empty()) std::atexit(remove_open);
    open().push_back(path_);
  }
  ~DataDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    std::lock_guard lock(mu());
    std::erase(open(), path_);
  }
  DataDir(const DataDir&) = delete;
  DataDir& operator=(const DataDir&) = delete;

  [[nodiscard]] std::string store_file() const { return path_ + "/corvane.oskel"; }
  // Bytes of the files in it.
  [[nodiscard]] std::uintmax_t bytes() const {
    std::uintmax_t total = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path_, ec)) {
      if (entry.is_regular_file(ec)) total += entry.file_size(ec);
    }
    return total;
  }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& open() {
    static std::vector<std::string> dirs;
    return dirs;
  }
  static void remove_open() {
    std::error_code ignored;
    for (const auto& dir : open()) std::filesystem::remove_all(dir, ignored);
  }

  std::string path_;
};

// ---------------------------------------------------------------------------
// Sockets.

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

// How a reading ended.
enum class End { Done, Closed, GaveUp, Stopped };

// Reading slowly: `bytes` every `every` seconds until `until`, at full
// speed from then on. No bytes: full speed throughout.
struct Pace {
  std::size_t bytes = 0;
  std::chrono::duration<double> every{0};
  Clock::time_point until{};
};

// The bytes a connection has received and not yet used, read as the pace
// allows.
class Stream {
 public:
  Stream(int fd, Pace pace, const std::atomic<bool>& stop) : fd_(fd), pace_(pace), stop_(stop) {}

  [[nodiscard]] std::string_view unread() const { return std::string_view(buf_).substr(pos_); }
  // Bytes received so far.
  [[nodiscard]] std::size_t received() const { return received_; }
  void use(std::size_t n) {
    pos_ += n;
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
  }

  // Reads at least one more byte.
  End more() {
    std::size_t want = sizeof chunk_;
    if (pace_.bytes > 0) {
      while (Clock::now() < pace_.until && slot_left_ == 0) {
        if (Clock::now() >= next_slot_) {
          slot_left_ = pace_.bytes;
          next_slot_ += std::chrono::duration_cast<Clock::duration>(pace_.every);
        } else if (!nap_until(std::min(next_slot_, pace_.until), stop_)) {
          return End::Stopped;
        }
      }
      if (Clock::now() < pace_.until) want = std::min(want, slot_left_);
    }
    if (stop_) return End::Stopped;
    const ssize_t got = ::recv(fd_, chunk_, want, 0);
    if (got == 0) return End::Closed;
    if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? End::GaveUp : End::Closed;
    const auto n = static_cast<std::size_t>(got);
    received_ += n;
    slot_left_ -= std::min(slot_left_, n);
    if (pos_ > 0 && pos_ >= buf_.size() / 2) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    buf_.append(chunk_, n);
    return End::Done;
  }

  // At least `n` unread bytes.
  End need(std::size_t n) {
    while (unread().size() < n) {
      if (const End e = more(); e != End::Done) return e;
    }
    return End::Done;
  }

  // The next line ending in CRLF, without it.
  End line(std::string& out) {
    for (;;) {
      const auto at = unread().find("\r\n");
      if (at != std::string_view::npos) {
        out.assign(unread().substr(0, at));
        use(at + 2);
        return End::Done;
      }
      if (unread().size() > 64 * 1024) return End::Closed;
      if (const End e = more(); e != End::Done) return e;
    }
  }

 private:
  int fd_;
  Pace pace_;
  const std::atomic<bool>& stop_;
  std::string buf_;
  std::size_t pos_ = 0;
  std::size_t received_ = 0;
  std::size_t slot_left_ = 0;
  Clock::time_point next_slot_ = Clock::now();
  char chunk_[64 * 1024];
};

// ---------------------------------------------------------------------------
// What an answer held: JSON-RPC results, and errors by code and message.

// An answer's text with every braid identifier cut to "urn:braid:…", so
// that the answers of many writes group by what they say.
std::string without_ids(std::string_view text) {
  constexpr std::string_view kId = "urn:braid:";
  std::string out;
  for (std::size_t at = 0;;) {
    const auto id = text.find(kId, at);
    out.append(text.substr(at, id == std::string_view::npos ? std::string_view::npos : id + kId.size() - at));
    if (id == std::string_view::npos) return out;
    out += "…";
    at = id + kId.size();
    while (at < text.size() && text[at] != ' ' && text[at] != '"' && text[at] != ',') ++at;
  }
}

struct Findings {
  long results = 0;
  std::map<std::string, long> errors;

  void error(std::string_view text) { ++errors[without_ids(text)]; }
  void add(const Findings& other) {
    results += other.results;
    for (const auto& [text, n] : other.errors) errors[text] += n;
  }
};

std::string shortened(std::string_view text, std::size_t n = 120) {
  std::string out(text.substr(0, n));
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text.size() > n ? out + "…" : out;
}

// Reads a JSON-RPC answer, one response or a batch of them, as its bytes
// come, holding no more of it than one response object (and only the first
// 64 KiB of that): the answers of the largest requests are hundreds of MiB.
class AnswerScan {
 public:
  void feed(std::string_view bytes) {
    for (const char c : bytes) step(c);
  }
  [[nodiscard]] const Findings& findings() const { return findings_; }
  // Whether a whole top-level value went by.
  [[nodiscard]] bool complete() const { return started_ && depth_ == 0 && !in_string_; }

 private:
  static constexpr std::size_t kCapture = 64 * 1024;

  void step(char c) {
    if (capturing_) {
      if (capture_.size() < kCapture) {
        capture_.push_back(c);
      } else {
        capture_cut_ = true;
      }
    }
    if (in_string_) {
      if (escape_) {
        escape_ = false;
      } else if (c == '\\') {
        escape_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
      return;
    }
    switch (c) {
      case '"':
        in_string_ = true;
        break;
      case '{':
      case '[':
        if (!started_) {
          started_ = true;
          response_depth_ = c == '[' ? 2 : 1;
        }
        ++depth_;
        if (c == '{' && depth_ == response_depth_) {
          capturing_ = true;
          capture_cut_ = false;
          capture_.assign(1, '{');
        }
        break;
      case '}':
      case ']':
        --depth_;
        if (capturing_ && depth_ == response_depth_ - 1) {
          capturing_ = false;
          classify();
        }
        break;
      default:
        break;
    }
  }

  void classify() {
    if (capture_ == last_capture_) {
      add(last_kind_);
      return;
    }
    std::string kind;
    if (capture_cut_) {
      kind = capture_.find("\"result\"") != std::string::npos
                 ? std::string()
                 : "a response over 64 KiB without a result: " + shortened(capture_);
    } else {
      auto value = corvane::core::encoding::parse_json(capture_);
      if (!value || !value->is_object()) {
        kind = "not JSON-RPC: " + shortened(capture_);
      } else if (value->contains("result")) {
        kind.clear();
      } else if (const auto e = value->find("error"); e != value->end() && e->is_object()) {
        kind = (e->contains("code") ? (*e)["code"].dump() : std::string("?")) + " " +
               (e->contains("message") && (*e)["message"].is_string() ? (*e)["message"].get<std::string>()
                                                                        : std::string());
      } else {
        kind = "neither result nor error: " + shortened(capture_);
      }
    }
    add(kind);
    last_capture_ = std::move(capture_);
    last_kind_ = kind;
    capture_.clear();
  }

  void add(const std::string& kind) {
    if (kind.empty()) {
      ++findings_.results;
    } else {
      findings_.error(kind);
    }
  }

  Findings findings_;
  bool started_ = false;
  int depth_ = 0;
  int response_depth_ = 1;
  bool in_string_ = false;
  bool escape_ = false;
  bool capturing_ = false;
  bool capture_cut_ = false;
  std::string capture_;
  std::string last_capture_;
  std::string last_kind_;
};

// One newline-delimited answer.
End read_line_answer(Stream& in, Findings& out) {
  AnswerScan scan;
  for (;;) {
    const auto text = in.unread();
    const auto at = text.find('\n');
    scan.feed(text.substr(0, at));
    if (at != std::string_view::npos) {
      in.use(at + 1);
      out.add(scan.findings());
      return End::Done;
    }
    in.use(text.size());
    if (const End e = in.more(); e != End::Done) return e;
  }
}

// One HTTP answer; a JSON-RPC body is scanned, any other status is one error
// named by its status and the start of its body. For a REST answer (`rest`)
// a 2xx status is one result, its body not looked at.
End read_http_answer(Stream& in, Findings& out, int* status_out = nullptr, bool rest = false) {
  std::string line;
  if (const End e = in.line(line); e != End::Done) return e;
  int status = 0;
  if (std::sscanf(line.c_str(), "HTTP/%*d.%*d %d", &status) != 1) return End::Closed;
  std::optional<std::size_t> length;
  bool chunked = false;
  for (;;) {
    if (const End e = in.line(line); e != End::Done) return e;
    if (line.empty()) break;
    std::string lower = line;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower.starts_with("content-length:")) length = std::stoull(lower.substr(15));
    if (lower.starts_with("transfer-encoding:") && lower.find("chunked") != std::string::npos) chunked = true;
  }
  AnswerScan scan;
  std::string head;  // the start of the body, for an answer that is not JSON-RPC
  const auto take = [&](std::size_t n) {
    const auto bytes = in.unread().substr(0, n);
    if (status == 200 && !rest) {
      scan.feed(bytes);
    } else if (rest && status / 100 == 2) {
    } else if (head.size() < 200) {
      head.append(bytes.substr(0, 200 - head.size()));
    }
    in.use(bytes.size());
    return bytes.size();
  };
  const auto body = [&](std::size_t n) {
    while (n > 0) {
      if (in.unread().empty()) {
        if (const End e = in.more(); e != End::Done) return e;
      }
      n -= take(n);
    }
    return End::Done;
  };
  if (chunked) {
    for (;;) {
      if (const End e = in.line(line); e != End::Done) return e;
      const std::size_t size = std::stoull(line, nullptr, 16);
      if (size == 0) {
        do {
          if (const End e = in.line(line); e != End::Done) return e;
        } while (!line.empty());
        break;
      }
      if (const End e = body(size); e != End::Done) return e;
      if (const End e = in.line(line); e != End::Done) return e;
    }
  } else if (length) {
    if (const End e = body(*length); e != End::Done) return e;
  }
  if (status_out) *status_out = status;
  if (rest && status / 100 == 2) {
    ++out.results;
  } else if (status == 200) {
    out.add(scan.findings());
  } else {
    out.error("HTTP " + std::to_string(status) + " " + shortened(head));
  }
  return End::Done;
}

// One typed RPC answer. Frames over 1 MiB are counted as answers without
// being decoded (a client would hold them whole; this one need not).
End read_frame_answer(Stream& in, Findings& out) {
  if (const End e = in.need(rpc::kFrameHeaderSize); e != End::Done) return e;
  const std::size_t length = rpc::read_frame_length(reinterpret_cast<const std::uint8_t*>(in.unread().data()));
  in.use(rpc::kFrameHeaderSize);
  if (length > kMiB) {
    for (std::size_t left = length; left > 0;) {
      if (in.unread().empty()) {
        if (const End e = in.more(); e != End::Done) return e;
      }
      const std::size_t n = std::min(left, in.unread().size());
      in.use(n);
      left -= n;
    }
    ++out.results;
    return End::Done;
  }
  if (const End e = in.need(length); e != End::Done) return e;
  const auto payload = in.unread().substr(0, length);
  const auto decoded = rpc::decode_client_response(
      std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
  in.use(length);
  if (!decoded) {
    out.error("undecodable answer");
    return End::Done;
  }
  std::visit(
      [&](const auto& body) {
        using B = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<B, rpc::ServerError>) {
          out.error("server error " + std::to_string(body.kind) + ": " + shortened(body.detail));
        } else if constexpr (std::is_same_v<B, rpc::RawJsonAnswer>) {
          ++out.results;
        } else {
          std::visit(
              [&](const auto& tagged) {
                if constexpr (requires { tagged.value.error(); }) {
                  if (!tagged.value) {
                    out.error(shortened(tagged.value.error().to_string()));
                    return;
                  }
                }
                ++out.results;
              },
              body.value);
        }
      },
      decoded->body);
  return End::Done;
}

// ---------------------------------------------------------------------------
// Requests.



// A batch of exactly `size` bytes of "tools.list" calls.
std::string tools_batch(std::size_t size) {
  std::string s = "[";
  for (int id = 1;; ++id) {
    const std::string call = R"({"jsonrpc":"2.0","method":"tools.list","id":)" + std::to_string(id) + "}";
    if (s.size() + call.size() + 2 > size) break;
    if (id > 1) s += ',';
    s += call;
  }
  return padded(s + "]", size);
}

constexpr std::uint64_t kWholeStore = 100'000'000;

std::string whole_store_query() {
  return R"({"jsonrpc":"2.0","method":"braid.query","params":{"filter":{"limit":)" + std::to_string(kWholeStore) +
         R"(}},"id":1})";
}


std::string query_frame(std::uint64_t limit) {
  corvane::store::QueryFilter filter;
  filter.limit = limit;
  return typed_frame(rpc::CorvaneRpcRequest{rpc::request::QueryBraids{filter}});
}

std::string whole_store_frame() { return query_frame(kWholeStore); }

// ---------------------------------------------------------------------------
// Requests that write, and the reads that tell what they stored.



std::string get_braid_line(const std::string& id, std::uint64_t n = 1) {
  return jsonrpc_call("braid.get", R"({"id":")" + id + R"("})", n) + "\n";
}

// "[[],[],…]" of `size` bytes or a little less.
std::string nested_arrays(std::size_t size) {
  std::string s = "[[]";
  s.reserve(size);
  while (s.size() + 4 <= size) s += ",[]";
  return s + "]";
}

// A braid.create line for content `hash` whose metadata holds ≈300 KB of
// "[[],[],…]" under one key of its free map, or (`tags`) 300,000 tags.
std::string large_braid_line(const std::string& hash, bool tags) {
  std::string metadata;
  if (tags) {
    metadata = R"({"tags":[)";
    for (int i = 0; i < 300'000; ++i) metadata += (i > 0 ? ",\"t" : "\"t") + std::to_string(i) + "\"";
    metadata += "]}";
  } else {
    metadata = R"({"custom":{"nested":)" + nested_arrays(300 * 1024) + "}}";
  }
  return jsonrpc_call("braid.create", R"({"data_hash":")" + hash + R"(","mime_type":"application/json","size":1,)" +
                                          R"("metadata":)" + metadata + "}") +
         "\n";
}

// A braid.create of content `hash` whose description makes it `bytes` long.
std::string create_call(const std::string& hash, std::size_t bytes, std::uint64_t id) {
  return jsonrpc_call("braid.create", R"({"data_hash":")" + hash + R"(","mime_type":"text/plain","size":1,)" +
                                          R"("description":")" + std::string(bytes, 'd') + R"("})",
                      id);
}

// The identifiers of a bench meta-braid are `first` and empty ones: its
// content hash is that of the identifiers' texts one after another, so that
// of `first`, and each gets an identifier of its own.
std::string meta_braid_id(const std::string& first) { return braid_id_of(hash_of(first)); }

// A typed create_meta_braid frame of `count` identifiers.
std::string meta_braid_frame_of(const std::string& first, std::size_t count) {
  std::vector<corvane::core::types::BraidId> ids(std::max<std::size_t>(count, 1),
                                                corvane::core::types::BraidId(std::string()));
  ids.front() = corvane::core::types::BraidId(first);
  const auto frame = rpc::request_frame(
      1,
      rpc::CorvaneRpcRequest{rpc::request::CreateMetaBraid{
          std::move(ids), corvane::core::braid::SummaryType(corvane::core::braid::SummaryType::Custom{"bench"})}},
      rpc::RelativeDeadline{120, 0});
  if (frame.size() <= rpc::kFrameHeaderSize) {
    std::fprintf(stderr, "a meta-braid of %zu identifiers does not fit a frame\n", count);
    std::exit(2);
  }
  return as_text(frame);
}

// Identifiers of a meta-braid whose JSON form passes the 8 MiB line limit
// while its request is far below it.
constexpr std::size_t kPastLineMembers = 500'000;

// A "compression.create_meta_braid" line of `count` identifiers, or of as
// many as fit a line of 8 MiB when `count` is none.
std::string meta_braid_line(const std::string& first, std::optional<std::size_t> count) {
  const std::string head =
      R"({"jsonrpc":"2.0","method":"compression.create_meta_braid","params":{"braid_ids":[")" + first + "\"";
  const std::string tail = R"(],"summary_type":{"Custom":{"criteria":"bench"}}},"id":1})";
  const std::size_t empty = count ? std::max<std::size_t>(*count, 1) - 1
                                  : (rpc::kMaxFramePayload - head.size() - tail.size()) / 3;
  std::string line;
  line.reserve(head.size() + 3 * empty + tail.size() + 1);
  line += head;
  for (std::size_t i = 0; i < empty; ++i) line += R"(,"")";
  line += tail;
  if (!count) line = padded(std::move(line), rpc::kMaxFramePayload);
  return line + "\n";
}

// The content hash of contribution `i` of session `session`.
std::string contribution_hash(int session, int i) {
  return "sha256:s" + std::to_string(session) + "c" + std::to_string(i);
}

// A session's ledger entry ("chain|entry hash|index") of `bytes` bytes, most
// of them its chain's name.
std::string ledger_entry_of(std::size_t bytes) {
  const std::string rest = "|" + hash_of("memory-budget-bench-ledger") + "|7";
  return std::string(bytes > rest.size() ? bytes - rest.size() : 1, 'c') + rest;
}

// A "contribution.record_session" line of `count` contributions of one
// agent (≈3 MB for 40,000), its session carrying `ledger_entry` if given.
std::string record_session_line(int session, int count, const std::optional<std::string>& ledger_entry = std::nullopt) {
  std::string line = R"({"jsonrpc":"2.0","method":"contribution.record_session","params":{"session_id":"bench-)" +
                     std::to_string(session) + R"(","source_ambrel":"bench",)" +
                     (ledger_entry ? R"("ledger_entry":")" + *ledger_entry + R"(",)" : std::string()) +
                     R"("contributions":[)";
  for (int i = 0; i < count; ++i) {
    if (i > 0) line += ',';
    line += R"({"agent":"did:key:bench","role":"Creator","content_hash":")" + contribution_hash(session, i) + R"("})";
  }
  return line + "]},\"id\":1}\n";
}

// The JSON texts of `n` tags ("t0","t1",…) and of `n` empty lists
// ([[],[],…]).
std::string tags_text(std::size_t n) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += (i > 0 ? ",\"t" : "\"t") + std::to_string(i) + "\"";
  return out + "]";
}
std::string empty_lists_text(std::size_t n) {
  std::string out = "[";
  out.reserve(3 * n + 2);
  for (std::size_t i = 0; i < n; ++i) out += i > 0 ? ",[]" : "[]";
  return out + "]";
}

// One request of a series of growing size: what it is and its bytes.
struct Sized {
  std::size_t count = 0;
  std::string request;
};

// The requests `make(n)` for each of `counts` whose request fits `limit`
// bytes, and last the largest that fits (an estimate from the last one
// that fitted, shrunk until it fits). `make` answers nothing when its
// request cannot be framed at all.
template <class Make>
std::vector<Sized> sized_up_to(const std::vector<std::size_t>& counts, std::size_t limit, Make make) {
  const auto fits = [limit](const std::string& r) { return !r.empty() && r.size() <= limit; };
  std::vector<Sized> out;
  for (const std::size_t n : counts) {
    std::string r = make(n);
    if (!fits(r)) break;
    out.push_back({n, std::move(r)});
  }
  const std::size_t base = make(0).size();
  const std::size_t from = out.empty() ? 1000 : out.back().count;
  const std::size_t from_bytes = out.empty() ? make(from).size() : out.back().request.size();
  const double per = static_cast<double>(from_bytes - base) / static_cast<double>(from);
  auto n = static_cast<std::size_t>(static_cast<double>(limit - base) / per);
  for (int round = 0; round < 20 && n > 0; ++round) {
    std::string r = make(n);
    if (fits(r)) {
      if (out.empty() || n > out.back().count) out.push_back({n, std::move(r)});
      break;
    }
    const double over = r.empty() ? 1.05 : static_cast<double>(r.size() - base) / static_cast<double>(limit - base);
    n = static_cast<std::size_t>(static_cast<double>(n) / over * 0.999);
  }
  return out;
}

// A typed compress_session frame of exactly 8 MiB: a session of as many
// vertices as fit, in chains of eight from a root, each chain by an agent
// of its own, every vertex committed; its identifier fills what is left.
std::string compress_frame(int session, std::size_t& vertices_out) {
  const auto make = [session](std::size_t vertices, std::size_t pad) {
    corvane::compression::Session s;
    s.id = "bench-" + std::to_string(session) + std::string(pad, 's');
    s.started_at = corvane::core::types::Timestamp(1'700'000'000'000'000'000);
    s.ended_at = corvane::core::types::Timestamp(1'700'000'001'000'000'000);
    s.outcome = corvane::compression::SessionOutcome::Committed;
    s.compression_hint = corvane::compression::CompressionHint::Auto;
    s.compute_units = 1.0;
    s.vertices.reserve(vertices);
    char text[80];
    for (std::size_t i = 0; i < vertices; ++i) {
      corvane::compression::SessionVertex v;
      std::snprintf(text, sizeof text, "v%08zu", i);
      v.id = text;
      std::snprintf(text, sizeof text, "sha256:%064zx", i);
      v.data_hash = corvane::core::types::ContentHash(std::string(text));
      v.mime_type = "text/plain";
      v.size = 1024;
      if (i % 8 != 0) {
        std::snprintf(text, sizeof text, "v%08zu", i - 1);
        v.parents.emplace_back(text);
      }
      v.timestamp = corvane::core::types::Timestamp(1'700'000'000'000'000'000 + i);
      std::snprintf(text, sizeof text, "did:key:bench-agent-%08zu", i / 8);
      v.agent = corvane::core::agents::Did(std::string(text));
      v.committed = true;
      s.vertices.push_back(std::move(v));
    }
    return rpc::request_frame(1, rpc::CorvaneRpcRequest{rpc::request::CompressSession{std::move(s)}},
                              rpc::RelativeDeadline{120, 0});
  };
  const std::size_t base = make(0, 0).size();
  const std::size_t chain = make(8, 0).size() - base;  // one chain of eight
  const std::size_t vertices = (rpc::kMaxFramePayload + rpc::kFrameHeaderSize - base) / chain * 8 - 8;
  vertices_out = vertices;
  return frame_of_8_mib([&](std::size_t pad) { return make(vertices, pad); }, 0);
}

// ---------------------------------------------------------------------------
// Shapes.


Shape make_shape(const Settings& s) {
  const auto count = [&](int fallback) { return s.connections.value_or(fallback); };
  Shape shape;
  shape.auth_mode = s.auth_mode;
  shape.hold = s.hold.value_or(45);
  const auto slow = [&](std::string name, Listener l, int n, std::string request) {
    shape.groups.push_back(group(std::move(name), l, n, {std::move(request)}, Send::AtOnce, Read::Slowly));
  };
  if (largest_requests_shape(s, shape) || large_texts_shape(s, shape)) {
    // Made by a family of its own.
  } else if (s.shape == "slow-tools-http") {
    if (!shape.auth_mode) shape.auth_mode = "enforced";
    slow("64 KiB tools.list batches", Listener::Http, count(100), http_post(tools_batch(64 * 1024)));
    shape.description = "HTTP POSTs of a 64 KiB batch of tools.list, answers read slowly";
  } else if (s.shape == "slow-query-http" || s.shape == "slow-query-tcp" || s.shape == "slow-query-rpc") {
    shape.store = true;
    if (s.shape == "slow-query-http") {
      slow("whole-store braid.query", Listener::Http, count(128), http_post(whole_store_query()));
    } else if (s.shape == "slow-query-tcp") {
      slow("whole-store braid.query", Listener::Tcp, count(100), whole_store_query() + "\n");
    } else {
      slow("whole-store query_braids", Listener::Rpc, count(100), whole_store_frame());
    }
    shape.description = "small queries with a limit of 100000000 over the filled store, answers read slowly";
  } else if (s.shape == "whole-store") {
    shape.store = true;
    shape.hold = s.hold.value_or(20);
    const int n = count(24);
    shape.groups.push_back(group("whole-store braid.query", Listener::Http, (n + 1) / 2, {http_post(whole_store_query())},
                            Send::AtOnce, Read::Later));
    shape.groups.push_back(
        group("whole-store braid.query", Listener::Tcp, n / 2, {whole_store_query() + "\n"}, Send::AtOnce, Read::Later));
    shape.description = "braid.query with a limit of 100000000 over the filled store, answers read only after the hold";
  } else if (s.shape == "scan-large-braid" || s.shape == "scan-tagged-braid") {
    const bool tags = s.shape == "scan-tagged-braid";
    shape.store = true;
    shape.braids = 100;
    shape.persistent = true;
    shape.reopen = true;
    shape.setup.push_back({tags ? "braid.create of a braid of 300,000 tags"
                                : "braid.create of a braid whose metadata holds ≈300 KB of [[],[],…]",
                           Listener::Tcp, large_braid_line(hash_of("memory-budget-bench-large"), tags)});
    const int n = count(1);
    const int rounds = s.requests.value_or(5);
    const auto repeated = [rounds](const std::vector<std::string>& scans) {
      std::vector<std::string> out;
      for (int r = 0; r < rounds; ++r) out.insert(out.end(), scans.begin(), scans.end());
      return out;
    };
    // A braid of the filling, the first with a description.
    const std::string other = hash_of("memory-budget-bench-1");
    const std::string get = "GET /api/v1/braids";
    const std::string end = " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    shape.groups.push_back({.name = "braid.query 1, get_by_hash, query all",
                            .listener = Listener::Tcp,
                            .connections = n,
                            .requests = repeated({jsonrpc_call("braid.query", R"({"filter":{"limit":1}})") + "\n",
                                                  jsonrpc_call("braid.get_by_hash", R"({"hash":")" + other + R"("})") + "\n",
                                                  whole_store_query() + "\n"})});
    shape.groups.push_back({.name = "braid.query 1, get_by_hash, query all",
                            .listener = Listener::Http,
                            .connections = n,
                            .requests = repeated({http_post(jsonrpc_call("braid.query", R"({"filter":{"limit":1}})")),
                                                  http_post(jsonrpc_call("braid.get_by_hash", R"({"hash":")" + other + R"("})")),
                                                  http_post(whole_store_query())})});
    shape.groups.push_back({.name = "REST list 1, by hash, list all",
                            .listener = Listener::Http,
                            .connections = n,
                            .requests = repeated({get + "?limit=1" + end, get + "/hash/" + other + end,
                                                  get + "?limit=" + std::to_string(kWholeStore) + end}),
                            .rest = true});
    shape.groups.push_back(
        {.name = "query_braids 1, by hash, query all",
         .listener = Listener::Rpc,
         .connections = n,
         .requests = repeated({query_frame(1),
                               typed_frame(rpc::CorvaneRpcRequest{
                                   rpc::request::GetBraidByHash{corvane::core::types::ContentHash(other)}}),
                               whole_store_frame()})});
    shape.description = std::string("the persistent store holds ") + (tags ? "a braid of 300,000 tags" : "a braid whose metadata holds ≈300 KB of [[],[],…]") +
                        " and " + std::to_string(s.braids.value_or(shape.braids)) +
                        " small ones; each client scans it, one request after another, " + std::to_string(rounds) +
                        " times; then the same on the store reopened";
  } else if (s.shape == "reads-large-braid") {
    shape.persistent = true;
    const std::size_t members = s.members.value_or(300'000);
    const std::string first = "memory-budget-bench-reads";
    shape.setup.push_back({"typed create_meta_braid of " + std::to_string(members) + " identifiers", Listener::Rpc,
                           meta_braid_frame_of(first, members)});
    shape.setup.push_back({"braid.get of it", Listener::Tcp, get_braid_line(meta_braid_id(first))});
    shape.groups.push_back({.name = "braid.get of the meta-braid",
                            .listener = Listener::Tcp,
                            .connections = count(8),
                            .requests = std::vector<std::string>(static_cast<std::size_t>(s.requests.value_or(3)),
                                                                 get_braid_line(meta_braid_id(first))),
                            .send = Send::Together});
    shape.description = "braid.get of one stored meta-braid of " + std::to_string(members) +
                        " identifiers, the first of each client's reads completing together";
  } else if (s.shape == "meta-braid-rpc" || s.shape == "meta-braid-tcp" || s.shape == "meta-braid-past-line") {
    shape.persistent = true;
    const bool typed = s.shape == "meta-braid-rpc";
    const bool past = s.shape == "meta-braid-past-line";
    std::optional<std::size_t> members = s.members;
    if (typed && !members) members = 4'000'000;
    if (past && !members) members = kPastLineMembers;
    Group g{.name = typed ? "typed create_meta_braid" : "compression.create_meta_braid",
            .listener = typed ? Listener::Rpc : Listener::Tcp,
            .connections = count(typed ? 4 : 1),
            .send = Send::Together};
    for (int c = 0; c < g.connections; ++c) {
      const std::string first = "memory-budget-bench-" + s.shape + "-" + std::to_string(c);
      g.own.push_back({typed ? meta_braid_frame_of(first, *members) : meta_braid_line(first, members)});
      g.checks.push_back({{get_braid_line(meta_braid_id(first))}});
    }
    shape.groups.push_back(std::move(g));
    shape.description =
        (typed ? "typed create_meta_braid frames of " : "newline TCP compression.create_meta_braid lines of ") +
        (members ? std::to_string(*members) + " identifiers" : std::string("8 MiB (≈2.8 M identifiers)")) +
        (past ? ", whose answer would pass the 8 MiB line limit" : "") + ", completing together";
  } else if (s.shape == "compress-rpc") {
    Group g{.name = "8 MiB compress_session frames", .listener = Listener::Rpc, .connections = count(16),
            .send = Send::Together};
    std::size_t vertices = 0;
    for (int c = 0; c < g.connections; ++c) g.own.push_back({compress_frame(c, vertices)});
    shape.groups.push_back(std::move(g));
    shape.description = "typed compress_session frames of 8 MiB (sessions of " + std::to_string(vertices) +
                        " committed vertices in chains of eight, an agent each), completing together";
  } else if (s.shape == "record-session") {
    shape.persistent = true;
    const int contributions = s.contributions.value_or(40'000);
    // Each contribution is a write of its own: the answer may take minutes.
    Group g{.name = "contribution.record_session", .listener = Listener::Tcp, .connections = count(1),
            .send = Send::Together, .wait = 600s};
    for (int c = 0; c < g.connections; ++c) {
      g.own.push_back({record_session_line(c, contributions)});
      std::vector<std::string> reads;
      for (int i = 0; i < contributions; ++i) {
        reads.push_back(get_braid_line(braid_id_of(contribution_hash(c, i)), static_cast<std::uint64_t>(i)));
      }
      g.checks.push_back({std::move(reads)});
    }
    shape.groups.push_back(std::move(g));
    shape.description = "newline TCP contribution.record_session of " + std::to_string(contributions) +
                        " contributions each, completing together";
  } else if (s.shape == "creates-under-queries") {
    shape.store = true;
    const int creators = count(8);
    const int creates = s.requests.value_or(5);
    for (const Listener l : {Listener::Tcp, Listener::Http}) {
      Group g{.name = "150 KB braid.create", .listener = l,
              .connections = l == Listener::Tcp ? (creators + 1) / 2 : creators / 2, .start_after = 2};
      for (int c = 0; c < g.connections; ++c) {
        std::vector<std::string> own;
        std::vector<std::vector<std::string>> reads;
        for (int r = 0; r < creates; ++r) {
          const std::string hash =
              hash_of("memory-budget-bench-create-" + std::string(listener_name(l)) + std::to_string(c) + "-" + std::to_string(r));
          const std::string call = create_call(hash, 150 * 1024, static_cast<std::uint64_t>(r + 1));
          own.push_back(l == Listener::Tcp ? call + "\n" : http_post(call));
          reads.push_back({get_braid_line(braid_id_of(hash))});
        }
        g.own.push_back(std::move(own));
        g.checks.push_back(std::move(reads));
      }
      if (g.connections > 0) shape.groups.push_back(std::move(g));
    }
    shape.groups.push_back({.name = "whole-store braid.query",
                            .listener = Listener::Tcp,
                            .connections = 12,
                            .requests = {whole_store_query() + "\n"},
                            .background = true});
    shape.description = "braid.create calls of 150 KB braids, " + std::to_string(creates) +
                        " per client one after another, while 12 clients query the whole filled store until they are done";
  } else if (s.shape == "shutdown-scans") {
    shape.store = true;
    shape.braids = 3000;
    shape.persistent = true;
    shape.groups.push_back({.name = "whole-store braid.query, looping",
                            .listener = Listener::Tcp,
                            .connections = count(32),
                            .requests = {whole_store_query() + "\n"},
                            .loop = true});
    shape.description = "the persistent store holds " + std::to_string(s.braids.value_or(shape.braids)) +
                        " braids; each client queries the whole store, one query after another, for " +
                        std::to_string(static_cast<int>(s.duration)) + " s (under the SIGINT: until the server exits)";
  } else if (s.shape == "shutdown-recordings") {
    shape.store = true;
    shape.braids = 3000;
    shape.persistent = true;
    const int contributions = s.contributions.value_or(3000);
    shape.groups.push_back(
        {.name = "whole-store braid.query, then a recording, looping",
         .listener = Listener::Tcp,
         .connections = count(16),
         .loop = true,
         .next = [contributions](int connection, long n) {
           if (n % 2 == 0) return whole_store_query() + "\n";
           return record_session_line(1'000'000 * (connection + 1) + static_cast<int>(n / 2), contributions);
         }});
    shape.description = "the persistent store holds " + std::to_string(s.braids.value_or(shape.braids)) +
                        " braids; each client queries the whole store, then records a session of " +
                        std::to_string(contributions) + " contributions (a new one each time), and again, for " +
                        std::to_string(static_cast<int>(s.duration)) + " s (under the SIGINT: until the server exits)";
  } else if (s.shape == "ledger-session") {
    const int contributions = s.contributions.value_or(300);
    const std::size_t ledger = s.ledger_bytes.value_or(kMiB);
    const std::optional<std::string> entry =
        ledger > 0 ? std::optional<std::string>(ledger_entry_of(ledger)) : std::nullopt;
    Group g{.name = "contribution.record_session", .listener = Listener::Tcp, .connections = 1};
    g.own.push_back({record_session_line(0, contributions, entry)});
    std::vector<std::string> reads;
    for (int i = 0; i < contributions; ++i) {
      reads.push_back(get_braid_line(braid_id_of(contribution_hash(0, i)), static_cast<std::uint64_t>(i)));
    }
    g.checks.push_back({std::move(reads)});
    shape.groups.push_back(std::move(g));
    shape.variant = ledger > 0 ? "ledger entry of " + std::to_string(ledger) + " B" : "no ledger entry";
    shape.description = "one contribution.record_session of " + std::to_string(contributions) +
                        " contributions over newline TCP, its session carrying " +
                        (ledger > 0 ? "a ledger entry of " + std::to_string(ledger) + " bytes" : "no ledger entry") +
                        "; the settled memory is what the store keeps for it";
  } else if (s.shape == "creates-past-share") {
    shape.in_turn = true;
    const std::vector<std::size_t> tag_counts = {20'000, 40'000, 70'000, 100'000, 150'000, 250'000, 400'000, 600'000};
    const std::vector<std::size_t> list_counts = {50'000,  100'000, 125'000,   150'000,   250'000,
                                                  300'000, 500'000, 1'000'000, 2'000'000, 4'000'000};
    const std::size_t line_limit = corvane::service::listener::kMaxRequestLine - 64;
    const std::size_t body_limit = kHttpBodyLimit - 64;
    const auto hash_for = [](const std::string& what, std::size_t n) {
      return hash_of("memory-budget-bench-share-" + what + "-" + std::to_string(n));
    };
    const auto create_params = [](const std::string& hash, const std::string& metadata) {
      return R"({"data_hash":")" + hash + R"(","mime_type":"text/plain","size":1,"metadata":)" + metadata + "}";
    };
    const auto tags_metadata = [](std::size_t n) { return R"({"tags":)" + tags_text(n) + "}"; };
    const auto lists_metadata = [](std::size_t n) { return R"({"custom":{"nested":)" + empty_lists_text(n) + "}}"; };
    // One connection sending a series of creates one after another; each
    // is read back by its identifier.
    const auto series = [&](std::string name, Listener l, bool rest, std::vector<Sized> sized, const std::string& unit,
                            const std::function<std::string(std::size_t)>& hash_of_count) {
      Group g{.name = std::move(name), .listener = l, .connections = 1, .wait = 600s};
      g.rest = rest;
      g.own.emplace_back();
      g.checks.emplace_back();
      for (auto& [n, request] : sized) {
        char label[96];
        std::snprintf(label, sizeof label, "%zu %s (%.2f MB)", n, unit.c_str(),
                      static_cast<double>(request.size()) / 1e6);
        g.labels.emplace_back(label);
        g.own.back().push_back(std::move(request));
        g.checks.back().push_back({get_braid_line(braid_id_of(hash_of_count(n)))});
      }
      shape.groups.push_back(std::move(g));
    };
    for (const bool tags : {true, false}) {
      const std::string kind = tags ? "tags" : "lists";
      const auto metadata = [&](std::size_t n) { return tags ? tags_metadata(n) : lists_metadata(n); };
      const auto& counts = tags ? tag_counts : list_counts;
      const std::string unit = tags ? "tags" : "nested empty lists";
      for (const Listener l : {Listener::Tcp, Listener::Http}) {
        const std::string what = std::string(listener_name(l)) + "-" + kind;
        const auto hash = [&, what](std::size_t n) { return hash_for(what, n); };
        series("braid.create, " + unit, l, false,
               sized_up_to(counts, l == Listener::Tcp ? line_limit : body_limit,
                           [&](std::size_t n) {
                             const std::string call = jsonrpc_call("braid.create", create_params(hash(n), metadata(n)));
                             return l == Listener::Tcp ? call + "\n" : http_post(call);
                           }),
               unit, hash);
      }
      const std::string what = "typed-" + kind;
      const auto hash = [&, what](std::size_t n) { return hash_for(what, n); };
      series("create_braid, " + unit, Listener::Rpc, false,
             sized_up_to(counts, line_limit,
                         [&](std::size_t n) {
                           corvane::core::types::BraidMetadata meta;
                           if (tags) {
                             meta.tags.reserve(n);
                             for (std::size_t i = 0; i < n; ++i) meta.tags.emplace_back("t" + std::to_string(i));
                           } else {
                             nlohmann::json lists = nlohmann::json::array();
                             for (std::size_t i = 0; i < n; ++i) lists.push_back(nlohmann::json::array());
                             meta.custom["nested"] = std::move(lists);
                           }
                           const auto frame = rpc::request_frame(
                               1,
                               rpc::CorvaneRpcRequest{rpc::request::CreateBraid{
                                   {.data_hash = corvane::core::types::ContentHash(hash(n)),
                                    .mime_type = "text/plain",
                                    .size = 1,
                                    .attributed_to = corvane::core::agents::Did(std::string("did:key:bench")),
                                    .activity = std::nullopt,
                                    .derived_from = {},
                                    .metadata = std::move(meta)}}},
                               rpc::RelativeDeadline{120, 0});
                           return frame.size() <= rpc::kFrameHeaderSize ? std::string() : as_text(frame);
                         }),
             unit, hash);
    }
    {
      const auto hash = [&](std::size_t n) { return hash_for("REST-tags", n); };
      series("POST /api/v1/braids, tags", Listener::Http, true,
             sized_up_to(tag_counts, body_limit,
                         [&](std::size_t n) {
                           const std::string body = R"({"data_hash":")" + hash(n) +
                                                    R"(","mime_type":"text/plain","size":1,)" +
                                                    R"("was_attributed_to":"did:key:bench","tags":)" + tags_text(n) + "}";
                           return "POST /api/v1/braids HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                  "application/json\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body;
                         }),
             "tags", hash);
    }
    {
      // Sessions: each a session of its own; every contribution is read back.
      std::vector<std::size_t> counts = {5'000, 11'000, 22'000, 40'000};
      if (s.contributions) {
        std::erase_if(counts, [&](std::size_t n) { return n >= static_cast<std::size_t>(*s.contributions); });
        counts.push_back(static_cast<std::size_t>(*s.contributions));
      }
      auto sized = sized_up_to(counts, line_limit, [](std::size_t n) {
        return record_session_line(static_cast<int>(500 + n % 100'000'000), static_cast<int>(n));
      });
      if (s.contributions) std::erase_if(sized, [&](const Sized& x) { return x.count > counts.back(); });
      Group g{.name = "contribution.record_session", .listener = Listener::Tcp, .connections = 1, .wait = 900s};
      g.own.emplace_back();
      g.checks.emplace_back();
      for (auto& [n, request] : sized) {
        char label[96];
        std::snprintf(label, sizeof label, "%zu contributions (%.2f MB)", n, static_cast<double>(request.size()) / 1e6);
        g.labels.emplace_back(label);
        g.own.back().push_back(std::move(request));
        std::vector<std::string> reads;
        const int session = static_cast<int>(500 + n % 100'000'000);
        for (std::size_t i = 0; i < n; ++i) {
          reads.push_back(get_braid_line(braid_id_of(contribution_hash(session, static_cast<int>(i))), i));
        }
        g.checks.back().push_back(std::move(reads));
      }
      shape.groups.push_back(std::move(g));
    }
    shape.description =
        "on an idle server, one create at a time over each listener: braids of growing numbers of tags or of "
        "nested empty lists in their metadata, from below the stored share to just under the request limit "
        "(newline TCP and typed 8 MiB, HTTP 2 MiB), and recorded sessions of growing numbers of contributions";
  } else {
    std::fprintf(stderr, "unknown shape %s\n", s.shape.c_str());
    std::exit(2);
  }
  if (s.storage) {
    shape.persistent = *s.storage == "oskel";
    shape.variant += (shape.variant.empty() ? "" : ", ") + std::string(shape.persistent ? "persistent" : "memory") +
                     " store";
  }
  if (s.braids) shape.braids = *s.braids;
  return shape;
}

// ---------------------------------------------------------------------------
// The load.

// Lets the clients of a shape send their last byte at the same moment: once
// all have arrived, or once none has arrived for `quiet`. A client whose
// bytes the server does not take (its reading paused) cannot arrive, and the
// server closes a connection that holds an incomplete request too long: the
// others must not wait for it. It goes through the open gate when it
// arrives.
class Gate {
 public:
  Gate(int expected, std::chrono::seconds quiet) : expected_(expected), quiet_(quiet) {}
  void arrive_and_wait() {
    std::unique_lock lock(mu_);
    last_ = Clock::now();
    if (++arrived_ >= expected_) open_ = true;
    while (!open_) {
      if (cv_.wait_until(lock, last_ + quiet_) == std::cv_status::timeout && Clock::now() >= last_ + quiet_) {
        open_ = true;
      }
    }
    cv_.notify_all();
  }
  // A client that will never arrive.
  void leave() {
    std::lock_guard lock(mu_);
    if (++arrived_ >= expected_) open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int expected_;
  std::chrono::seconds quiet_;
  int arrived_ = 0;
  bool open_ = false;
  Clock::time_point last_;
};

// What one write was answered: empty for a result, the error otherwise, or
// that no whole answer came.
struct Write {
  int connection = 0;
  int request = 0;
  std::string answer;
};

constexpr std::string_view kNoAnswer = "no whole answer";

bool is_busy(std::string_view answer) { return answer.find("busy") != std::string_view::npos; }

struct Tally {
  std::mutex mu;
  int sent = 0;          // requests sent whole
  int answers = 0;       // answers read whole
  int not_connected = 0;
  int closed = 0;        // connections the server closed (or reset) before the answer was whole
  int gave_up = 0;       // connections that took nothing for kSocketLimit
  std::size_t bytes = 0;  // bytes of answers received, whole or not
  Findings findings;
  std::vector<Write> writes;  // of a group with checks
};

struct Ports {
  std::uint16_t http = 0;
  std::uint16_t tcp = 0;
  std::uint16_t rpc = 0;
  [[nodiscard]] std::uint16_t of(Listener l) const {
    return l == Listener::Http ? http : l == Listener::Tcp ? tcp : rpc;
  }
};

End read_answer(Listener l, Stream& in, Findings& out, bool rest = false) {
  switch (l) {
    case Listener::Http: return read_http_answer(in, out, nullptr, rest);
    case Listener::Tcp: return read_line_answer(in, out);
    case Listener::Rpc: return read_frame_answer(in, out);
  }
  return End::Closed;
}

// The one answer of one request, as a Write records it.
std::string answer_of(End e, const Findings& found) {
  if (e != End::Done) return std::string(kNoAnswer);
  if (!found.errors.empty()) return found.errors.begin()->first;
  return found.results > 0 ? std::string() : "no response in the answer";
}

// Clients of the other groups still running, for the background groups.
struct Foreground {
  std::atomic<int> left{0};
};

void client(const Group& g, int connection, std::uint16_t port, const Settings& s, double hold, Gate* gate,
            Foreground& foreground, const std::atomic<bool>& stop, std::optional<Clock::time_point> loop_until,
            Tally& tally) {
  bool counted = !g.background;  // still counted among the foreground's clients
  const auto leave_foreground = [&] {
    if (counted) --foreground.left;
    counted = false;
  };
  const int fd = connect_to(port, g.wait);
  if (fd < 0) {
    if (gate) gate->leave();
    leave_foreground();
    std::lock_guard lock(tally.mu);
    ++tally.not_connected;
    return;
  }
  bool at_gate = gate != nullptr;
  const auto finish = [&](End e) {
    if (at_gate) gate->leave();
    leave_foreground();
    ::close(fd);
    std::lock_guard lock(tally.mu);
    if (e == End::Closed) ++tally.closed;
    if (e == End::GaveUp) ++tally.gave_up;
  };
  const bool writes = !g.checks.empty();
  const auto& requests = g.requests_of(connection);
  if (g.start_after > 0 && !nap_until(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                         std::chrono::duration<double>(g.start_after)),
                                      stop)) {
    return finish(End::Stopped);
  }
  // A background client goes round its requests until the foreground is
  // done (at most 1000 times); a looping one until the load ends.
  const auto looping = [&] { return g.loop && !stop && (!loop_until || Clock::now() < *loop_until); };
  long made = 0;  // requests made by `next`
  std::string own;
  for (int round = 0; round == 0 || (g.background && foreground.left > 0 && round < 1000) || looping(); ++round) {
    for (std::size_t r = 0; r < (g.next ? 1 : requests.size()); ++r) {
      if (g.background && round > 0 && foreground.left == 0) break;
      if (g.loop && (round > 0 || r > 0) && !looping()) break;
      if (g.next) own = g.next(connection, made++);
      const std::string& request = g.next ? own : requests[r];
      const auto record = [&](std::string answer) {
        if (!writes) return;
        std::lock_guard lock(tally.mu);
        tally.writes.push_back({connection, static_cast<int>(r), std::move(answer)});
      };
      bool ok = true;
      if (g.send == Send::Spread) {
        constexpr int kSlices = 50;
        const auto start = Clock::now();
        const std::size_t slice = (request.size() + kSlices - 1) / kSlices;
        for (int i = 0; i < kSlices && ok; ++i) {
          const std::size_t at = static_cast<std::size_t>(i) * slice;
          if (at >= request.size()) break;
          ok = send_all(fd, request.data() + at, std::min(slice, request.size() - at));
          if (!nap_until(start + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(s.interval * (i + 1) / kSlices)),
                         stop)) {
            return finish(End::Stopped);
          }
        }
      } else if (g.send == Send::Together) {
        ok = send_all(fd, request.data(), request.size() - 1);
        if (ok) {
          at_gate = false;
          gate->arrive_and_wait();
          ok = send_all(fd, request.data() + request.size() - 1, 1);
        }
      } else {
        ok = send_all(fd, request.data(), request.size());
      }
      if (!ok) {
        record(std::string(kNoAnswer));
        return finish(errno == EAGAIN || errno == EWOULDBLOCK ? End::GaveUp : End::Closed);
      }
      {
        std::lock_guard lock(tally.mu);
        ++tally.sent;
      }
      const auto until =
          Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(hold));
      Pace pace;
      if (g.read == Read::Slowly) pace = {s.read_bytes, std::chrono::duration<double>(s.read_every), until};
      if (g.read == Read::Later && !nap_until(until, stop)) return finish(End::Stopped);
      Stream in(fd, pace, stop);
      Findings found;
      const End e = read_answer(g.listener, in, found, g.rest);
      record(answer_of(e, found));
      {
        std::lock_guard lock(tally.mu);
        tally.bytes += in.received();
      }
      if (e != End::Done) return finish(e);
      std::lock_guard lock(tally.mu);
      ++tally.answers;
      tally.findings.add(found);
    }
  }
  finish(End::Done);
}

// Runs every client of the shape to its end, the groups all at once or
// one after another (`Shape::in_turn`); answers the tallies, one per group.
// Looping groups loop until `loop_until`, or until `stop` when it is none.
std::vector<std::unique_ptr<Tally>> run_load(const Shape& shape, const Ports& ports, const Settings& s,
                                             const std::atomic<bool>& stop,
                                             std::optional<Clock::time_point> loop_until = std::nullopt) {
  std::vector<std::unique_ptr<Tally>> tallies;
  std::vector<std::vector<std::size_t>> turns;  // groups that run at once
  for (std::size_t i = 0; i < shape.groups.size(); ++i) {
    tallies.push_back(std::make_unique<Tally>());
    if (shape.in_turn || turns.empty()) turns.emplace_back();
    turns.back().push_back(i);
  }
  for (const auto& turn : turns) {
    if (stop) break;
    int together = 0;
    Foreground foreground;
    for (const std::size_t i : turn) {
      const Group& g = shape.groups[i];
      if (g.send == Send::Together) together += g.connections;
      if (!g.background) foreground.left += g.connections;
    }
    Gate gate(together, 2s);
    std::vector<std::thread> clients;
    for (const std::size_t i : turn) {
      const Group& g = shape.groups[i];
      for (int c = 0; c < g.connections; ++c) {
        clients.emplace_back(client, std::cref(g), c, ports.of(g.listener), std::cref(s), shape.hold,
                             g.send == Send::Together ? &gate : nullptr, std::ref(foreground), std::cref(stop),
                             loop_until, std::ref(*tallies[i]));
      }
    }
    for (auto& t : clients) t.join();
  }
  return tallies;
}

// ---------------------------------------------------------------------------
// Watching the server meanwhile: its memory, and a small request on every
// listener each second.

struct Probe {
  std::string name;
  Listener listener;
  std::string request;
  std::vector<double> ms;
  std::map<std::string, int> failures;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

std::string probe_once(const Probe& p, std::uint16_t port, const std::atomic<bool>& stop) {
  const int fd = connect_to(port, 30s);
  if (fd < 0) return "no connection";
  std::string failure;
  if (!send_all(fd, p.request.data(), p.request.size())) {
    failure = "could not send";
  } else {
    Stream in(fd, {}, stop);
    Findings found;
    int status = 0;
    const End e = p.listener == Listener::Http ? read_http_answer(in, found, &status) : read_answer(p.listener, in, found);
    if (e == End::Closed) failure = "closed";
    if (e == End::GaveUp) failure = "no answer in 30 s";
    if (e == End::Stopped) failure = "stopped";
    const bool plain_get = p.request.starts_with("GET ");
    if (e == End::Done && plain_get && status != 200) failure = "HTTP " + std::to_string(status);
    if (e == End::Done && !plain_get && found.results != 1) {
      failure = found.errors.empty() ? "no result" : found.errors.begin()->first;
    }
  }
  ::close(fd);
  return failure;
}

class Monitor {
 public:
  explicit Monitor(const Ports& ports) {
    const std::string liveness = R"({"jsonrpc":"2.0","method":"health.liveness","id":1})";
    probes_.push_back({"HTTP GET /health", Listener::Http,
                       "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", {}, {}});
    probes_.push_back({"HTTP health.liveness", Listener::Http, http_post(liveness), {}, {}});
    probes_.push_back({"TCP health.liveness", Listener::Tcp, liveness + "\n", {}, {}});
    probes_.push_back({"typed RPC liveness", Listener::Rpc,
                       as_text(rpc::request_frame(1, rpc::CorvaneRpcRequest{rpc::request::HealthLiveness{}},
                                                  rpc::RelativeDeadline{10, 0})),
                       {},
                       {}});
    for (auto& probe : probes_) {
      probers_.emplace_back([this, &probe, port = ports.of(probe.listener)] {
        while (!done_) {
          const auto next = Clock::now() + 1s;
          const auto start = Clock::now();
          const std::string failure = probe_once(probe, port, done_);
          if (failure.empty()) {
            probe.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
          } else if (!done_) {
            ++probe.failures[failure];
          }
          nap_until(next, done_);
        }
      });
    }
  }
  ~Monitor() { stop(); }

  void stop() {
    if (done_.exchange(true)) return;
    for (auto& t : probers_) t.join();
  }

  [[nodiscard]] const std::vector<Probe>& probes() const { return probes_; }

 private:
  std::atomic<bool> done_{false};
  std::vector<Probe> probes_;
  std::vector<std::thread> probers_;
};

// ---------------------------------------------------------------------------
// Filling the store: braids whose JSON form is about `bytes` long, created
// over newline TCP a hundred calls at a time.

void fill_store(std::uint16_t port, int braids, std::size_t bytes, bool quiet) {
  const auto start = Clock::now();
  const int fd = connect_to(port, 60s);
  if (fd < 0) {
    std::fprintf(stderr, "cannot connect to fill the store\n");
    std::exit(1);
  }
  std::atomic<bool> never{false};
  Stream in(fd, {}, never);
  const auto create = [](int n, std::size_t pad) {
    return R"({"jsonrpc":"2.0","method":"braid.create","params":{"data_hash":")" +
           corvane::core::hash::sha256("memory-budget-bench-" + std::to_string(n)).str() +
           R"(","mime_type":"text/plain","size":)" + std::to_string(1000 + n) + R"(,"description":")" +
           std::string(pad, 'd') + R"("},"id":)" + std::to_string(n) + "}\n";
  };
  // The first braid, without a description, tells how much to add: its
  // answer is the braid in an envelope of about 30 bytes.
  const std::string first = create(0, 0);
  if (!send_all(fd, first.data(), first.size())) std::exit(1);
  while (in.unread().find('\n') == std::string_view::npos) {
    if (in.more() != End::Done) std::exit(1);
  }
  const std::size_t answer = in.unread().find('\n');
  if (in.unread().substr(0, answer).find("\"result\"") == std::string_view::npos) {
    std::fprintf(stderr, "braid.create failed: %s\n", shortened(in.unread().substr(0, answer)).c_str());
    std::exit(1);
  }
  in.use(answer + 1);
  const std::size_t braid = answer > 30 ? answer - 30 : answer;
  const std::size_t pad = bytes > braid ? bytes - braid : 0;
  Findings found;
  for (int n = 1; n < braids; n += 100) {
    std::string batch;
    const int last = std::min(braids, n + 100);
    for (int i = n; i < last; ++i) batch += create(i, pad);
    if (!send_all(fd, batch.data(), batch.size())) std::exit(1);
    for (int i = n; i < last; ++i) {
      if (read_line_answer(in, found) != End::Done) {
        std::fprintf(stderr, "the store could not be filled\n");
        std::exit(1);
      }
    }
  }
  ::close(fd);
  if (quiet) return;
  long refused = 0;
  for (const auto& [text, n] : found.errors) refused += n;
  std::printf("store: %ld braids created (the first without a description, %zu bytes of JSON; the others ~%zu), "
              "%ld refused, in %.1f s\n",
              found.results + 1, braid, braid + pad, refused, seconds_since(start));
  for (const auto& [text, n] : found.errors) std::printf("  refused %ld: %s\n", n, text.c_str());
}

// ---------------------------------------------------------------------------
// The report.

void print_tallies(const Shape& shape, const std::vector<std::unique_ptr<Tally>>& tallies) {
  std::printf("\n%-38s %-9s %6s %6s %8s %7s %8s %10s %10s %10s %8s\n", "clients", "listener", "conns", "sent",
              "answers", "closed", "gave up", "MiB read", "results", "errors", "busy");
  long busy_total = 0;
  for (std::size_t i = 0; i < shape.groups.size(); ++i) {
    const Group& g = shape.groups[i];
    Tally& t = *tallies[i];
    long errors = 0;
    long busy = 0;
    for (const auto& [text, n] : t.findings.errors) {
      errors += n;
      if (is_busy(text)) busy += n;
    }
    busy_total += busy;
    std::printf("%-38s %-9s %6d %6d %8d %7d %8d %10.1f %10ld %10ld %8ld\n",
                (g.name + (g.background ? " (background)" : "")).c_str(), listener_name(g.listener), g.connections,
                t.sent, t.answers, t.closed, t.gave_up, static_cast<double>(t.bytes) / kMiB, t.findings.results, errors,
                busy);
    if (t.not_connected > 0) std::printf("  could not connect: %d\n", t.not_connected);
    for (const auto& [text, n] : t.findings.errors) std::printf("  error %ld × %s\n", n, text.c_str());
  }
  std::printf("(answers: whole answers read; MiB read: bytes of answers, whole or not; results and errors: the "
              "responses in the whole answers, a batch counting each element; busy: errors saying \"server busy\"; "
              "closed: closed by the server before the answer was whole; gave up: nothing for %d s%s)\n",
              static_cast<int>(kSocketLimit.count()),
              std::any_of(shape.groups.begin(), shape.groups.end(), [](const Group& g) { return g.wait != kSocketLimit; })
                  ? ", or the group's longer wait"
                  : "");
  std::printf("answered busy: %ld\n", busy_total);
}

Settings parse(int argc, char** argv) {
  Settings s;
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: %s CORVANE [--shape NAME] [--connections N] [--budget-mb M] [--auth-mode MODE] [--hold S]\n"
                 "       [--read-bytes B] [--read-every S] [--braids N] [--braid-bytes B] [--requests R]\n"
                 "       [--interval S] [--settle S] [--sigint-after S|off] [--sigint-limit S] [--rss-cap-mb M]\n"
                 "       [--storage memory|oskel] [--members N] [--contributions N] [--duration S]\n"
                 "       [--ledger-bytes B]\n"
                 "shapes: default slow-tools-http slow-query-http slow-query-tcp slow-query-rpc parsed-tcp\n"
                 "        parsed-http decoded-rpc whole-store mixed mixed-plain scan-large-braid\n"
                 "        scan-tagged-braid reads-large-braid meta-braid-rpc meta-braid-tcp meta-braid-past-line\n"
                 "        compress-rpc record-session creates-under-queries shutdown-scans\n"
                 "        shutdown-recordings ledger-session creates-past-share\n",
                 argv[0]);
    std::exit(2);
  }
  s.binary = argv[1];
  for (int i = 2; i < argc; i += 2) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "%s needs a value\n", flag.c_str());
      std::exit(2);
    }
    const std::string value = argv[i + 1];
    if (flag == "--shape") {
      s.shape = value;
    } else if (flag == "--connections") {
      s.connections = std::clamp(std::stoi(value), 1, 1000);
    } else if (flag == "--requests") {
      s.requests = std::clamp(std::stoi(value), 1, 100);
    } else if (flag == "--interval") {
      s.interval = std::clamp(std::stod(value), 0.0, 60.0);
    } else if (flag == "--settle") {
      s.settle = std::clamp(std::stod(value), 0.0, 60.0);
    } else if (flag == "--hold") {
      s.hold = std::clamp(std::stod(value), 0.0, 600.0);
    } else if (flag == "--read-bytes") {
      s.read_bytes = static_cast<std::size_t>(std::clamp(std::stoll(value), 1LL, 1LL << 30));
    } else if (flag == "--read-every") {
      s.read_every = std::clamp(std::stod(value), 0.01, 60.0);
    } else if (flag == "--braids") {
      s.braids = std::clamp(std::stoi(value), 2, 1'000'000);
    } else if (flag == "--storage") {
      if (value != "memory" && value != "oskel") {
        std::fprintf(stderr, "--storage is memory or oskel\n");
        std::exit(2);
      }
      s.storage = value;
    } else if (flag == "--members") {
      s.members = static_cast<std::size_t>(std::clamp(std::stoll(value), 1LL, 100'000'000LL));
    } else if (flag == "--contributions") {
      s.contributions = std::clamp(std::stoi(value), 1, 10'000'000);
    } else if (flag == "--braid-bytes") {
      s.braid_bytes = static_cast<std::size_t>(std::clamp(std::stoll(value), 0LL, 1LL << 20));
    } else if (flag == "--budget-mb") {
      s.budget_mb = value;
    } else if (flag == "--auth-mode") {
      s.auth_mode = value;
    } else if (flag == "--rss-cap-mb") {
      s.rss_cap_mib = std::clamp(std::stod(value), 64.0, 1e6);
    } else if (flag == "--sigint-after") {
      s.sigint = value != "off";
      if (s.sigint) s.sigint_after = std::clamp(std::stod(value), 0.0, 600.0);
    } else if (flag == "--sigint-limit") {
      s.sigint_limit = std::clamp(std::stod(value), 1.0, 600.0);
    } else if (flag == "--duration") {
      s.duration = std::clamp(std::stod(value), 1.0, 600.0);
    } else if (flag == "--ledger-bytes") {
      s.ledger_bytes = static_cast<std::size_t>(std::clamp(std::stoll(value), 0LL, 8LL << 20));
    } else {
      std::fprintf(stderr, "unknown option %s\n", flag.c_str());
      std::exit(2);
    }
  }
  return s;
}

// A started server, its ports known, and its store filled and prepared
// when the shape needs it.
struct Started {
  std::shared_ptr<DataDir> dir;  // of the persistent store
  std::unique_ptr<Server> server;
  Ports ports;
};

// A setup call's answer may take this long.
constexpr auto kSetupLimit = 600s;

// Sends each setup call and reads its answer, one after another.
void run_setup(const Shape& shape, const Ports& ports, bool quiet) {
  for (const auto& call : shape.setup) {
    const auto start = Clock::now();
    const int fd = connect_to(ports.of(call.listener), kSetupLimit);
    std::string answer = "no connection";
    std::size_t bytes = 0;
    if (fd >= 0) {
      std::atomic<bool> never{false};
      Stream in(fd, {}, never);
      Findings found;
      End e = End::Closed;
      if (send_all(fd, call.request.data(), call.request.size())) e = read_answer(call.listener, in, found);
      answer = answer_of(e, found);
      bytes = in.received();
      ::close(fd);
    }
    if (quiet) continue;
    std::printf("setup: %s (%.1f MiB request over %s): %s, %.2f MiB answer in %.1f s\n", call.name.c_str(),
                static_cast<double>(call.request.size()) / kMiB, listener_name(call.listener),
                answer.empty() ? "result" : ("error " + answer).c_str(), static_cast<double>(bytes) / kMiB,
                seconds_since(start));
  }
}

// Starts a server: on the persistent store in `dir`, or in a fresh
// directory when the shape asks for that store and `dir` is none; then,
// when `prepare`, fills the store and sends the setup calls.
Started start(const Settings& settings, const Shape& shape, bool quiet, std::shared_ptr<DataDir> dir = nullptr,
              bool prepare = true) {
  if (shape.persistent && !dir) dir = std::make_shared<DataDir>();
  Started out{dir, nullptr, {}};
  out.server = std::make_unique<Server>(settings, shape.auth_mode,
                                        dir ? std::optional<std::string>(dir->store_file()) : std::nullopt);
  out.ports.rpc = out.server->port_after("Corvane rpc server listening on");
  out.ports.tcp = out.server->port_after("JSON-RPC 2.0 TCP (newline-delimited) listening on");
  out.ports.http = out.server->port_after("REST + JSON-RPC 2.0 listening on");
  std::this_thread::sleep_for(1s);
  if (!quiet) std::printf("VmRSS at start: %.1f MiB\n", rss_of(out.server->pid()).now);
  if (prepare && shape.store) {
    fill_store(out.ports.tcp, shape.braids, settings.braid_bytes, quiet);
    std::this_thread::sleep_for(2s);
  }
  if (prepare && !shape.setup.empty()) {
    run_setup(shape, out.ports, quiet);
    std::this_thread::sleep_for(2s);
  }
  if (!quiet && dir) std::printf("persistent store: %.1f MiB on disk\n", static_cast<double>(dir->bytes()) / kMiB);
  std::fflush(stdout);
  return out;
}

// Stops the server with one SIGINT and says how it ended.
void stop_server(Server& server, const char* why) {
  const auto ended = server.signal_and_wait(SIGINT, 60s);
  std::printf("\nSIGINT %s: ", why);
  if (!ended) {
    std::printf("still running 60 s later; killed\n");
    server.signal_and_wait(SIGKILL, 60s);
  } else if (WIFEXITED(ended->first)) {
    std::printf("exited with status %d after %.2f s\n", WEXITSTATUS(ended->first), ended->second);
  } else {
    std::printf("ended by signal %d after %.2f s\n", WTERMSIG(ended->first), ended->second);
  }
}

// What a server may hold under a load without passing what the budget
// allows: its resting memory of its own (RssAnon), the budget, and what each
// connection the load and the probes hold open may hold outside the budget
// (the listeners' stated figures). MiB; none when the server did not say
// its budget.
std::optional<double> ceiling_of(const Shape& shape, double resting, std::optional<double> budget) {
  if (!budget) return std::nullopt;
  const auto outside = [](Listener l) {
    switch (l) {
      case Listener::Http: return corvane::service::http::kConnectionOutsideBudget;
      case Listener::Tcp: return corvane::service::listener::kConnectionOutsideBudget;
      case Listener::Rpc: return rpc::kConnectionOutsideBudget;
    }
    return std::size_t{0};
  };
  // The probes: two on HTTP, one on each of the others.
  std::size_t bytes = 2 * outside(Listener::Http) + outside(Listener::Tcp) + outside(Listener::Rpc);
  for (const auto& g : shape.groups) bytes += static_cast<std::size_t>(g.connections) * outside(g.listener);
  return resting + *budget + static_cast<double>(bytes) / kMiB;
}

// What one group's writes were answered, by kind: stored (a result),
// "too large" (past what one stored braid may hold), over budget (the
// request needs more than the whole budget), busy (a JSON-RPC or typed
// "busy", or HTTP 503) and any other answer; and how many of those answered busy were busy again when sent
// once more.
struct Kinds {
  std::string group{};
  std::map<std::string, long> counts{};
  long busy_on_retry = 0;
};

std::string kind_of(std::string_view answer) {
  if (answer.empty()) return "stored";
  if (is_busy(answer) || answer.starts_with("HTTP 503")) return "busy";
  std::string lower(answer);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower.find("too large") != std::string::npos) return "too large";
  if (lower.find("more than the server's budget") != std::string::npos) return "over budget";
  return "other";
}

// One measured load, as a row of the summary table.
struct Figures {
  std::string label;  // the shape, and how this load differs from its first
  std::optional<double> budget;
  double resting = 0;
  double resting_anon = 0;
  double peak = 0;
  bool killed = false;  // at the cap: `peak` is where
  double peak_anon = 0;  // the highest sampled
  double settled = 0;
  double settled_anon = 0;
  std::optional<double> ceiling;
  double probe_p50 = 0;  // ms, every probe's answers together
  double probe_p99 = 0;
  std::size_t probes = 0;
  long probe_failures = 0;
  long reads_busy = 0;  // answers of groups that do not write, "server busy"
  bool writes = false;  // the shape writes, and its writes were read back
  long busy_stored = 0;  // writes answered busy whose braids were read back
  long busy_unknown = 0;  // writes answered busy whose read-back was answered otherwise
  std::string sigint;    // how the server ended on a SIGINT under the same load
  std::vector<Kinds> kinds;  // of each group that writes
  std::string store;         // "memory" or "persistent"
};

// The shape's load on a started server, watched: its memory, what the
// clients got and the probes' latencies, printed. Answers the seconds the
// load took, the tallies and the figures of the summary.
struct Measured {
  double seconds = 0;
  std::vector<std::unique_ptr<Tally>> tallies;
  Figures figures;
};

Measured measure(Started& started, const Shape& shape, const Settings& settings) {
  Server& server = *started.server;
  const Rss resting = rss_of(server.pid());
  const bool peak_reset = reset_peak(server.pid());

  std::atomic<bool> stop{false};
  Monitor monitor(started.ports);
  const auto load_start = Clock::now();
  auto tallies = run_load(shape, started.ports, settings, stop,
                          load_start + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(settings.duration)));
  const double load_seconds = seconds_since(load_start);
  const Rss after_load = rss_of(server.pid());
  monitor.stop();
  std::this_thread::sleep_for(std::chrono::duration<double>(settings.settle));
  const Rss settled = rss_of(server.pid());
  const double highest_anon = std::max(resting.anon, server.highest_anon(load_start, Clock::now()));

  const auto samples = server.samples_since(load_start);
  double highest = resting.now;
  double highest_at = 0;
  for (const auto& [t, rss] : samples) {
    if (rss > highest) {
      highest = rss;
      highest_at = std::chrono::duration<double>(t - load_start).count();
    }
  }
  // Time spent above half-way between resting and the highest sample.
  const double half = resting.now + (highest - resting.now) / 2;
  double above = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    if (samples[i].second >= half) above += std::chrono::duration<double>(samples[i].first - samples[i - 1].first).count();
  }

  std::printf("\n%-40s %10s\n", "server memory", "MiB");
  std::printf("%-40s %10.1f\n", "resting (VmRSS before the load)", resting.now);
  if (const auto killed = server.killed_at()) {
    std::printf("%-40s %10.1f  the bench killed the server there (--rss-cap-mb)\n", "peak", *killed);
  } else {
    std::printf("%-40s %10.1f%s\n", "peak (VmHWM)", settled.peak, peak_reset ? "" : " (not reset after filling)");
  }
  std::printf("%-40s %10.1f  at %.1f s\n", "highest VmRSS sampled (every 50 ms)", highest, highest_at);
  std::printf("%-40s %10.1f\n", "VmRSS when the load ended", after_load.now);
  std::printf("%-40s %10.1f\n",
              ("settled (VmRSS " + std::to_string(static_cast<int>(settings.settle)) + " s later)").c_str(),
              settled.now);
  std::printf("%-40s %10.1f / %.1f / %.1f\n", "RssAnon resting / highest sampled / settled", resting.anon, highest_anon,
              settled.anon);
  std::printf("%-40s %10.1f\n", "kept (RssAnon settled - resting)", settled.anon - resting.anon);
  if (server.killed_at()) std::printf("(the server had been killed: the settled figures are of no process)\n");
  std::printf("load ran %.1f s; VmRSS stayed above %.0f MiB (half-way to the highest) for %.1f s\n", load_seconds,
              half, above);
  std::printf("VmRSS every 5 s (highest in each):");
  for (double from = 0; from < load_seconds; from += 5) {
    double m = 0;
    for (const auto& [t, rss] : samples) {
      const double at = std::chrono::duration<double>(t - load_start).count();
      if (at >= from && at < from + 5) m = std::max(m, rss);
    }
    std::printf(" %.0f", m);
  }
  std::printf("\n");

  print_tallies(shape, tallies);

  Figures f;
  f.budget = server.budget_mib();
  f.store = started.dir ? "persistent" : "memory";
  f.resting = resting.now;
  f.resting_anon = resting.anon;
  f.killed = server.killed_at().has_value();
  f.peak = server.killed_at().value_or(settled.peak);
  f.peak_anon = highest_anon;
  f.settled = settled.now;
  f.settled_anon = settled.anon;
  f.ceiling = ceiling_of(shape, resting.anon, f.budget);
  if (f.ceiling) {
    std::printf("ceiling (RssAnon resting + budget + what the connections may hold outside it): %.1f MiB\n",
                *f.ceiling);
  }
  for (std::size_t i = 0; i < shape.groups.size(); ++i) {
    if (!shape.groups[i].checks.empty()) continue;
    for (const auto& [text, n] : tallies[i]->findings.errors) {
      if (is_busy(text)) f.reads_busy += n;
    }
  }

  std::printf("\n%-22s %6s %6s %10s %10s %10s\n", "small request probe", "ok", "failed", "median ms", "p99 ms",
              "max ms");
  std::vector<double> every;
  for (const auto& p : monitor.probes()) {
    int failed = 0;
    for (const auto& [text, n] : p.failures) failed += n;
    f.probe_failures += failed;
    every.insert(every.end(), p.ms.begin(), p.ms.end());
    std::printf("%-22s %6zu %6d %10.2f %10.2f %10.2f\n", p.name.c_str(), p.ms.size(), failed, percentile(p.ms, 0.5),
                percentile(p.ms, 0.99), percentile(p.ms, 1.0));
    for (const auto& [text, n] : p.failures) std::printf("  failed %d × %s\n", n, text.c_str());
  }
  f.probes = every.size();
  f.probe_p50 = percentile(every, 0.5);
  f.probe_p99 = percentile(every, 0.99);
  std::fflush(stdout);
  return {load_seconds, std::move(tallies), std::move(f)};
}

// What reading back some writes' braids found: read (stored), "not found"
// (not stored), and any other answer.
struct ReadBack {
  long stored = 0;
  long missing = 0;
  std::map<std::string, long> other;

  void add(const ReadBack& r) {
    stored += r.stored;
    missing += r.missing;
    for (const auto& [text, n] : r.other) other[text] += n;
  }
};

// Sends `lines` on one newline TCP connection a hundred at a time and
// reads their answers.
ReadBack read_back(std::uint16_t port, const std::vector<std::string>& lines) {
  ReadBack out;
  const int fd = connect_to(port, kSocketLimit);
  if (fd < 0) {
    out.other["no connection"] += static_cast<long>(lines.size());
    return out;
  }
  std::atomic<bool> never{false};
  Stream in(fd, {}, never);
  for (std::size_t at = 0; at < lines.size(); at += 100) {
    const std::size_t last = std::min(lines.size(), at + 100);
    std::string batch;
    for (std::size_t i = at; i < last; ++i) batch += lines[i];
    if (!send_all(fd, batch.data(), batch.size())) {
      out.other["could not send"] += static_cast<long>(lines.size() - at);
      break;
    }
    for (std::size_t i = at; i < last; ++i) {
      Findings found;
      const End e = read_line_answer(in, found);
      const std::string answer = answer_of(e, found);
      if (e != End::Done) {
        out.other[answer] += static_cast<long>(lines.size() - i);
        ::close(fd);
        return out;
      }
      if (answer.empty()) {
        ++out.stored;
      } else if (answer.find("not found") != std::string::npos) {
        ++out.missing;
      } else {
        ++out.other[answer];
      }
    }
  }
  ::close(fd);
  return out;
}

// One request sent again on a connection of its own: its answer.
std::string send_again(const Group& g, std::uint16_t port, const std::string& request) {
  const int fd = connect_to(port, g.wait);
  if (fd < 0) return "no connection";
  std::atomic<bool> never{false};
  Stream in(fd, {}, never);
  Findings found;
  End e = End::Closed;
  if (send_all(fd, request.data(), request.size())) e = read_answer(g.listener, in, found, g.rest);
  ::close(fd);
  return answer_of(e, found);
}

// After the load, with nothing else running: the writes that were not
// answered with a result are read back, to tell which were stored
// nonetheless; then each write answered busy is sent again, once, as a
// client told to retry would.
void check_writes(const Shape& shape, const std::vector<std::unique_ptr<Tally>>& tallies, const Ports& ports,
                  Figures& figures) {
  for (std::size_t i = 0; i < shape.groups.size(); ++i) {
    const Group& g = shape.groups[i];
    if (g.checks.empty()) continue;
    const auto start = Clock::now();
    std::map<std::string, long> answers;  // what the writes were answered
    long sent = 0;
    ReadBack busy_read, other_read, result_read;
    long busy = 0, other = 0;
    std::map<std::string, long> retries;
    Kinds kinds{.group = g.name + " over " + listener_name(g.listener) + (g.rest ? " (REST)" : "")};
    std::vector<std::string> one_by_one;  // of a group whose writes are labelled
    for (const Write& w : tallies[i]->writes) {
      ++sent;
      ++answers[w.answer.empty() ? "result" : w.answer];
      const std::string kind = kind_of(w.answer);
      ++kinds.counts[kind];
      const std::string label = static_cast<std::size_t>(w.request) < g.labels.size()
                                    ? g.labels[static_cast<std::size_t>(w.request)]
                                    : "request " + std::to_string(w.request + 1);
      if (w.answer.empty()) {
        if (!g.labels.empty()) one_by_one.push_back(label + ": stored");
        continue;
      }
      const auto& lines = g.checks[static_cast<std::size_t>(w.connection)][static_cast<std::size_t>(w.request)];
      const ReadBack found = read_back(ports.tcp, lines);
      std::string line = label + ": " + kind + " (" + shortened(w.answer, 160) + "); read back: " +
                         std::to_string(found.stored) + " stored, " + std::to_string(found.missing) + " not found";
      for (const auto& [text, n] : found.other) line += ", " + std::to_string(n) + " answered " + text;
      if (is_busy(w.answer)) {
        ++busy;
        busy_read.add(found);
        // A series on an idle server is sent again up to three times, a
        // second apart, until it is answered other than busy.
        const int tries = g.labels.empty() ? 1 : 3;
        std::string again;
        int tried = 0;
        while (tried < tries) {
          if (tried > 0) std::this_thread::sleep_for(1s);
          ++tried;
          again = send_again(g, ports.of(g.listener), g.requests_of(w.connection)[static_cast<std::size_t>(w.request)]);
          if (!is_busy(again) && !again.starts_with("HTTP 503")) break;
        }
        ++retries[again.empty() ? "result" : again];
        if (kind_of(again) == "busy") ++kinds.busy_on_retry;
        line += "; sent again " + std::to_string(tried) + " time(s), the last answered " +
                (again.empty() ? std::string("with the result") : shortened(again, 160));
      } else {
        ++other;
        other_read.add(found);
      }
      if (!g.labels.empty()) one_by_one.push_back(std::move(line));
    }
    figures.kinds.push_back(std::move(kinds));
    std::printf("\nwrites of \"%s\" over %s, read back after the load (%.1f s):\n", g.name.c_str(),
                listener_name(g.listener), seconds_since(start));
    std::printf("  %ld writes answered:", sent);
    for (const auto& [text, n] : answers) std::printf("  %ld × %s;", n, text.c_str());
    std::printf("\n");
    for (const auto& line : one_by_one) std::printf("    %s\n", line.c_str());
    const auto print_read = [](const char* what, long writes, const ReadBack& r) {
      std::printf("  %s: %ld; their braids read back: %ld stored, %ld not found", what, writes, r.stored, r.missing);
      for (const auto& [text, n] : r.other) std::printf(", %ld answered %s", n, text.c_str());
      std::printf("\n");
    };
    print_read("answered busy", busy, busy_read);
    print_read("answered another error or no whole answer", other, other_read);
    if (busy > 0) {
      std::printf("  sent again once:");
      for (const auto& [text, n] : retries) std::printf("  %ld × %s;", n, text.c_str());
      std::printf("\n");
    }
    long unknown = 0;  // read back busy or not at all: the bench cannot tell
    for (const auto& [text, n] : busy_read.other) unknown += n;
    figures.writes = true;
    figures.busy_stored += busy_read.stored;
    figures.busy_unknown += unknown;
    std::printf("writes answered busy that were stored: %ld", busy_read.stored);
    if (unknown > 0) std::printf(" (and %ld whose read-back was answered otherwise: not known)", unknown);
    std::printf("\n");
  }
  std::fflush(stdout);
}

// The summary: a head and one row per measured load, as lines of a
// Markdown table prefixed "table: " (the head) and "row: ", so that a
// script gathers the rows of many runs, and of two binaries, into tables
// that sit side by side.
void print_rows(const Settings& settings, const std::vector<Figures>& rows) {
  std::printf("\ntable: | shape | budget MiB | resting | peak (VmHWM) | settled | resting anon | peak anon "
              "| settled anon | ceiling | peak anon / ceiling | probe p50 / p99 ms | writes busy yet stored "
              "| reads busy | SIGINT under the load |\n");
  std::printf("table: |---|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|---|\n");
  const auto mib = [](double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", v);
    return std::string(text);
  };
  for (const auto& f : rows) {
    const std::string budget = settings.budget_mb ? *settings.budget_mb
                               : f.budget         ? "default (" + mib(*f.budget) + ")"
                                                  : "default";
    const std::string peak = f.killed ? "**>" + mib(f.peak) + "** (killed at the cap)" : mib(f.peak);
    const std::string settled = f.killed ? "—" : mib(f.settled);
    const std::string settled_anon = f.killed ? "—" : mib(f.settled_anon);
    const std::string ceiling = f.ceiling ? mib(*f.ceiling) : "?";
    char ratio[32] = "?";
    if (f.ceiling) std::snprintf(ratio, sizeof ratio, "%s%.2f", f.killed ? ">" : "", f.peak_anon / *f.ceiling);
    char probe[96];
    std::snprintf(probe, sizeof probe, "%.1f / %.1f (%zu ok%s)", f.probe_p50, f.probe_p99, f.probes,
                  f.probe_failures > 0 ? (", " + std::to_string(f.probe_failures) + " failed").c_str() : "");
    std::string stored = "—";
    if (f.writes) {
      stored = std::to_string(f.busy_stored);
      if (f.busy_unknown > 0) stored += " (+" + std::to_string(f.busy_unknown) + " not known)";
    }
    std::printf("row: | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %ld | %s |\n", f.label.c_str(),
                budget.c_str(), mib(f.resting).c_str(), peak.c_str(), settled.c_str(), mib(f.resting_anon).c_str(),
                mib(f.peak_anon).c_str(), settled_anon.c_str(), ceiling.c_str(), ratio, probe, stored.c_str(),
                f.reads_busy, f.sigint.c_str());
  }
  // The writes by kind, a table of their own.
  bool headed = false;
  for (const auto& f : rows) {
    for (const auto& k : f.kinds) {
      if (!headed) {
        std::printf("kinds: | shape | budget MiB | store | writes | stored | too large | over budget | busy | other "
                    "| busy again when sent again |\n");
        std::printf("kinds: |---|---|---|---|--:|--:|--:|--:|--:|--:|\n");
        headed = true;
      }
      const auto n = [&](const char* kind) {
        const auto at = k.counts.find(kind);
        return at == k.counts.end() ? 0L : at->second;
      };
      std::printf("kinds: | %s | %s | %s | %s | %ld | %ld | %ld | %ld | %ld | %ld |\n", f.label.c_str(),
                  settings.budget_mb ? settings.budget_mb->c_str() : "default", f.store.c_str(), k.group.c_str(),
                  n("stored"), n("too large"), n("over budget"), n("busy"), n("other"), k.busy_on_retry);
    }
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const Settings settings = parse(argc, argv);
  const Shape shape = make_shape(settings);
  std::printf("shape %s: %s\n", settings.shape.c_str(), shape.description.c_str());
  std::printf("budget: %s MiB; auth mode: %s; store: %s; the bench kills the server above %.0f MiB\n",
              settings.budget_mb ? settings.budget_mb->c_str() : "default",
              shape.auth_mode ? shape.auth_mode->c_str() : "default",
              shape.persistent ? "persistent (oskel), in a fresh temporary directory" : "in memory",
              settings.rss_cap_mib);
  for (const auto& g : shape.groups) {
    const std::string hold = std::to_string(static_cast<int>(shape.hold));
    if (g.next) {
      std::printf("  %d × %s over %s, requests made as they go (the first two: %zu and %zu bytes), looping\n",
                  g.connections, g.name.c_str(), listener_name(g.listener), g.next(0, 0).size(), g.next(0, 1).size());
      continue;
    }
    std::printf("  %d × %s over %s%s%s, %zu request(s) of %zu bytes, answer read %s\n", g.connections, g.name.c_str(),
                listener_name(g.listener), g.background ? " (in the background)" : "", g.loop ? ", looping" : "",
                g.requests_of(0).size(), g.requests_of(0).front().size(),
                g.read == Read::Whole    ? "at once"
                : g.read == Read::Slowly ? ("slowly for " + hold + " s, then at once").c_str()
                                         : ("after " + hold + " s").c_str());
  }

  double load_seconds = 0;
  std::vector<Figures> rows;
  {
    Started started = start(settings, shape, false);
    auto [seconds, tallies, figures] = measure(started, shape, settings);
    load_seconds = seconds;
    figures.label = settings.shape + (shape.variant.empty() ? "" : ", " + shape.variant);
    check_writes(shape, tallies, started.ports, figures);
    rows.push_back(std::move(figures));
    if (started.dir) {
      std::printf("persistent store after the load: %.1f MiB on disk\n",
                  static_cast<double>(started.dir->bytes()) / kMiB);
    }
    if (shape.reopen && !started.server->killed_at()) {
      // The same load on the same store, opened again by a new server.
      stop_server(*started.server, "to reopen the store");
      started.server.reset();
      std::printf("\n--- the same load after the server was started again on the same store ---\n");
      Started again = start(settings, shape, false, started.dir, false);
      Figures reopened = measure(again, shape, settings).figures;
      reopened.label = settings.shape + (shape.variant.empty() ? "" : ", " + shape.variant) + ", reopened";
      rows.push_back(std::move(reopened));
    }
  }

  if (!settings.sigint) {
    print_rows(settings, rows);
    return 0;
  }
  // The same load on a fresh server, and one SIGINT in the middle of it;
  // looping clients go on until the server has exited.
  auto [dir, server, ports] = start(settings, shape, true);
  const double signal_after = settings.sigint_after.value_or(std::clamp(load_seconds / 2, 1.0, 30.0));
  const auto limit = std::chrono::seconds(static_cast<long>(settings.sigint_limit));
  std::atomic<bool> stop{false};
  std::thread load([&] { run_load(shape, ports, settings, stop); });
  std::this_thread::sleep_for(std::chrono::duration<double>(signal_after));
  const Rss at_signal = rss_of(server->pid());
  const auto signalled = Clock::now();
  const auto ended = server->signal_and_wait(SIGINT, limit);
  stop = true;
  std::printf("\nSIGINT %.1f s into the same load on a fresh server (VmRSS %.0f MiB then): ", signal_after,
              at_signal.now);
  char said[200];
  if (const auto killed = server->killed_at()) {
    std::snprintf(said, sizeof said, "killed by the bench at the cap (%.0f MiB), %.2f s after the signal", *killed,
                  ended ? ended->second : settings.sigint_limit);
    std::printf("it had not exited when its VmRSS passed the cap, at %.0f MiB, %.2f s after the signal: the bench "
                "killed it\n",
                *killed, ended ? ended->second : settings.sigint_limit);
  } else if (!ended) {
    std::snprintf(said, sizeof said, "still running %.0f s after the signal: killed", settings.sigint_limit);
    std::printf("still running %.0f s later; killed\n", settings.sigint_limit);
    server->signal_and_wait(SIGKILL, 60s);
  } else if (WIFEXITED(ended->first)) {
    std::snprintf(said, sizeof said, "exit %d in %.2f s", WEXITSTATUS(ended->first), ended->second);
    std::printf("exited with status %d after %.2f s\n", WEXITSTATUS(ended->first), ended->second);
  } else {
    std::snprintf(said, sizeof said, "signal %d in %.2f s", WTERMSIG(ended->first), ended->second);
    std::printf("ended by signal %d after %.2f s\n", WTERMSIG(ended->first), ended->second);
  }
  // Whether, and when, it said it had shut down cleanly.
  std::string after = said;
  const auto clean = server->clean_stop_at();
  char clean_text[80];
  if (clean) {
    std::snprintf(clean_text, sizeof clean_text, "\"shut down cleanly\" at %.2f s",
                  std::chrono::duration<double>(*clean - signalled).count());
  } else {
    std::snprintf(clean_text, sizeof clean_text, "\"shut down cleanly\" not logged");
  }
  after += std::string("; ") + clean_text;
  std::printf("  \"Corvane shut down cleanly\": %s\n",
              clean ? clean_text + std::strlen("\"shut down cleanly\" ") : "not logged");
  for (auto& row : rows) row.sigint = after;
  load.join();
  for (const auto& line : server->lines_with({"signal", "shut", "ERROR", "error", "WARN", "panic"}, 6)) {
    std::printf("  log: %s\n", shortened(line, 200).c_str());
  }
  print_rows(settings, rows);
  return 0;
}

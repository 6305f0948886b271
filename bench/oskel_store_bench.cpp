// The service on the persistent store against the raw disk and against the
// in-memory store, all in one run on one file system:
//   1. raw 4 KiB pwrite+fdatasync rate, then durable braid.create over
//      JSON-RPC from one client (the ratio is the figure to watch), and from
//      32 concurrent clients (on the in-memory store too);
//   2. get straight on each store holding N braids, without the service;
//   3. braid.get over HTTP on a store of N braids, persistent and in memory.
//
//   oskel_store_bench [braids=200000] [seconds per phase=5] [directory=.] [phases=writes,store,http]
//
// `phases` names the parts to run: "writes" (1), "store" (2), "http" (3).
//
// The files go in a fresh directory under `directory` (give one on a real
// disk: a tmpfs makes fdatasync free) and are removed at the end.
#include <fcntl.h>
#include <sys/wait.h>
#include <csignal>
#include <fstream>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "corvane-core/braid/braid.hpp"
#include "corvane-core/braid/builder.hpp"
#include "corvane-core/hash/sha256.hpp"
#include "corvane-store-oskel/oskel_store.hpp"
#include "corvane-store-oskel/record_codec.hpp"
#include "corvane-store-oskel/tables.hpp"
#include "corvane-store/memory_store.hpp"
#include "oskel/db/database.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
namespace so = corvane::store_oskel;

// One keep-alive HTTP/1.1 connection, one request at a time.
class Http {
 public:
  explicit Http(std::uint16_t port) : socket_(io_) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    socket_.set_option(asio::ip::tcp::no_delay(true));
  }
  // The body of the answer to one JSON-RPC call.
  std::string call(const std::string& body) {
    std::string request = "POST /jsonrpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    asio::write(socket_, asio::buffer(request));
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) fill();
    std::size_t length = 0;
    for (const char* name : {"\r\nContent-Length:", "\r\ncontent-length:"}) {
      const auto at = buffer_.find(name);
      if (at != std::string::npos && at < end) length = std::strtoull(buffer_.c_str() + at + 17, nullptr, 10);
    }
    while (buffer_.size() < end + 4 + length) fill();
    std::string out = buffer_.substr(end + 4, length);
    buffer_.erase(0, end + 4 + length);
    if (out.find("\"result\"") == std::string::npos) {
      std::fprintf(stderr, "unexpected answer: %s\n", out.c_str());
      std::exit(1);
    }
    return out;
  }

 private:
  void fill() {
    char chunk[64 * 1024];
    buffer_.append(chunk, socket_.read_some(asio::buffer(chunk)));
  }
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  std::string buffer_;
};

std::string hash_text(std::uint64_t n) { return corvane::core::hash::sha256("bench-" + std::to_string(n)).str(); }

std::string create_body(std::uint64_t n) {
  return R"({"jsonrpc":"2.0","id":1,"method":"braid.create","params":{"data_hash":")" + hash_text(n) +
         R"(","mime_type":"text/plain","size":)" + std::to_string(n % 100000) + "}}";
}
std::string get_body(const std::string& id) {
  return R"({"jsonrpc":"2.0","id":1,"method":"braid.get","params":{"id":")" + id + R"("}})";
}

// A server with its output in a file (it logs a line per unauthenticated
// call: a pipe nobody reads would stall it).
struct Server {
  Server(const std::vector<std::string>& storage, const std::filesystem::path& log) {
    std::vector<std::string> a{CORVANE_BINARY, "server", "--http-address", "127.0.0.1:0", "--no-rpc"};
    a.insert(a.end(), storage.begin(), storage.end());
    pid = ::fork();
    if (pid == 0) {
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      std::vector<char*> argv;
      for (auto& s : a) argv.push_back(s.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    const std::regex listening(R"(listening on http://127\.0\.0\.1:(\d+))");
    for (int i = 0; i < 6000 && port == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::ifstream in(log);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::smatch m;
      if (std::regex_search(text, m, listening)) port = static_cast<std::uint16_t>(std::stoi(m[1]));
    }
    if (port == 0) {
      std::fprintf(stderr, "server did not start, see %s\n", log.c_str());
      std::exit(1);
    }
  }
  ~Server() {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  pid_t pid = -1;
  std::uint16_t port = 0;
};

// Operations per second of `clients` threads each running `op(client, i)`
// for `seconds`.
template <class Op>
double rate(int clients, double seconds, Op op) {
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> done{0};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      std::uint64_t n = 0;
      op.setup(c);
      while (!stop) op(c, n++);
      done += n;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  return static_cast<double>(done) / std::chrono::duration<double>(Clock::now() - start).count();
}

double raw_sync_rate(const std::filesystem::path& file, double seconds) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  std::vector<char> page(4096, 'x');
  std::uint64_t n = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    if (::pwrite(fd, page.data(), page.size(), static_cast<off_t>((n % 256) * 4096)) != 4096 || ::fdatasync(fd) != 0) {
      std::perror("pwrite/fdatasync");
      std::exit(1);
    }
    ++n;
  }
  ::close(fd);
  return static_cast<double>(n) / std::chrono::duration<double>(Clock::now() - start).count();
}

// The braid numbered n of the big store.
corvane::core::braid::Braid bench_braid(std::uint64_t n) {
  return corvane::core::braid::Braid::builder()
      .data_hash(corvane::core::types::ContentHash(hash_text(n)))
      .mime_type("text/plain")
      .with_size(n % 100000)
      .attributed_to(corvane::core::agents::Did("did:ambrel:bench"))
      .build()
      .value();
}

// Writes N braids as the store lays them out and answers their identifiers.
// A store built one durable put at a time would take hours, and one built in
// large transactions of braids in arrival order still rewrites most leaves of
// every table in each transaction (identifiers and hashes are random). So the
// rows are made first, then each table is filled in its own key order in
// large non-durable transactions, and the last commit is durable.
std::vector<std::string> bulk_load(const std::string& path, std::uint64_t count) {
  { auto opened = so::OskelStore::open({path}); if (!opened) { std::fprintf(stderr, "%s\n", opened.error().to_string().c_str()); std::exit(1); } }
  struct Row {
    std::string id, hash, agent, time, record;
  };
  std::vector<Row> rows;
  rows.reserve(count);
  auto t0 = Clock::now();
  for (std::uint64_t at = 0; at < count; ++at) {
    const auto b = bench_braid(at);
    rows.push_back({b.id.str(), b.data_hash.str(), so::agent_key(b), so::time_key(b),
                    so::serialize_braid(b, corvane::core::memory::unlimited()).value()});
  }
  std::vector<std::string> ids;
  ids.reserve(count);
  for (const auto& r : rows) ids.push_back(r.id);
  std::printf("  %zu rows made in %.1f s\n", rows.size(), std::chrono::duration<double>(Clock::now() - t0).count());

  auto db = oskel::db::Database::create(path).value();
  std::vector<const Row*> order(rows.size());
  // Fills one table in the order of `key`, in transactions of kBatch rows.
  auto fill = [&](const char* name, auto key, auto insert) {
    t0 = Clock::now();
    for (std::size_t i = 0; i < rows.size(); ++i) order[i] = &rows[i];
    std::sort(order.begin(), order.end(), [&](const Row* a, const Row* b) { return key(*a) < key(*b); });
    constexpr std::size_t kBatch = 100'000;
    for (std::size_t at = 0; at < order.size();) {
      auto txn = db.begin_write().value();
      (void)txn.set_durability(oskel::CommitDurability::NoSync);
      insert(txn, at, std::min(order.size(), at + kBatch));
      at = std::min(order.size(), at + kBatch);
      if (!std::move(txn).commit()) {
        std::fprintf(stderr, "bulk load commit failed\n");
        std::exit(1);
      }
    }
    std::printf("  %-9s filled in %.1f s\n", name, std::chrono::duration<double>(Clock::now() - t0).count());
  };
  fill("braids", [](const Row& r) -> const std::string& { return r.id; }, [&](auto& txn, std::size_t from, std::size_t to) {
    auto t = txn.open_table(so::kBraids).value();
    for (std::size_t i = from; i < to; ++i) (void)t.insert(so::bytes_of(order[i]->id), so::bytes_of(order[i]->record)).value();
  });
  fill("by_hash", [](const Row& r) { return std::tie(r.hash, r.id); }, [&](auto& txn, std::size_t from, std::size_t to) {
    auto t = txn.open_multimap_table(so::kByHash).value();
    for (std::size_t i = from; i < to; ++i) (void)t.insert(so::bytes_of(order[i]->hash), so::bytes_of(order[i]->id)).value();
  });
  fill("by_agent", [](const Row& r) -> const std::string& { return r.agent; }, [&](auto& txn, std::size_t from, std::size_t to) {
    auto t = txn.open_table(so::kByAgent).value();
    for (std::size_t i = from; i < to; ++i) (void)t.insert(so::bytes_of(order[i]->agent), so::bytes_of(order[i]->id)).value();
  });
  fill("by_time", [](const Row& r) -> const std::string& { return r.time; }, [&](auto& txn, std::size_t from, std::size_t to) {
    auto t = txn.open_table(so::kByTime).value();
    for (std::size_t i = from; i < to; ++i) (void)t.insert(so::bytes_of(order[i]->time), so::bytes_of(order[i]->id)).value();
  });
  // One durable commit makes the non-durable ones above durable.
  auto txn = db.begin_write().value();
  if (!std::move(txn).commit()) {
    std::fprintf(stderr, "bulk load commit failed\n");
    std::exit(1);
  }
  return ids;
}

struct Creates {
  std::vector<std::unique_ptr<Http>>& conns;
  std::uint16_t port;
  std::uint64_t base;
  void setup(int c) { conns[static_cast<std::size_t>(c)] = std::make_unique<Http>(port); }
  void operator()(int c, std::uint64_t n) {
    conns[static_cast<std::size_t>(c)]->call(create_body(base + static_cast<std::uint64_t>(c) * 100'000'000ULL + n));
  }
};

struct Gets {
  std::vector<std::unique_ptr<Http>>& conns;
  std::uint16_t port;
  const std::vector<std::string>& ids;
  void setup(int c) { conns[static_cast<std::size_t>(c)] = std::make_unique<Http>(port); }
  void operator()(int c, std::uint64_t n) {
    thread_local std::mt19937_64 random(static_cast<std::uint64_t>(c) * 7919 + 1);
    (void)n;
    conns[static_cast<std::size_t>(c)]->call(get_body(ids[random() % ids.size()]));
  }
};

// Gets straight on a store from `clients` threads, without the service.
struct StoreGets {
  corvane::store::BraidStore& store;
  const std::vector<std::string>& ids;
  void setup(int) {}
  void operator()(int c, std::uint64_t) {
    thread_local std::mt19937_64 random(static_cast<std::uint64_t>(c) * 7919 + 1);
    auto got = store.get(corvane::core::types::BraidId(ids[random() % ids.size()]), corvane::core::memory::unlimited());
    if (!got || !*got) {
      std::fprintf(stderr, "a stored braid was not found\n");
      std::exit(1);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t braids = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200'000;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 5.0;
  const std::filesystem::path parent = argc > 3 ? argv[3] : ".";
  const std::string phases = argc > 4 ? argv[4] : "writes,store,http";
  std::string pattern = (parent / "oskel-store-bench.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const std::filesystem::path dir = pattern;
  constexpr int kGetClients = 8;
  constexpr int kTurns = 3;  // the get phases time both stores in turns
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("oskel_store_bench: %llu braids, %.1f s per phase, files in %s, %u cores\n",
              static_cast<unsigned long long>(braids), seconds, dir.c_str(), std::thread::hardware_concurrency());

  // 1. One client, durable creates, beside the raw sync rate.
  if (phases.find("writes") != std::string::npos) {
  const double raw = raw_sync_rate(dir / "raw", seconds);
  double one = 0, many = 0;
  {
    Server server({"-s", "oskel", "--storage-path", (dir / "writes.oskel").string()}, dir / "writes.log");
    std::vector<std::unique_ptr<Http>> conns(32);
    one = rate(1, seconds, Creates{conns, server.port, 0});
    many = rate(32, seconds, Creates{conns, server.port, 1'000'000'000ULL});
  }
  const double raw_after = raw_sync_rate(dir / "raw", seconds);
  double memory_many = 0;
  {
    Server server({"-s", "memory"}, dir / "writes-memory.log");
    std::vector<std::unique_ptr<Http>> conns(32);
    memory_many = rate(32, seconds, Creates{conns, server.port, 1'000'000'000ULL});
  }
  std::printf("raw 4 KiB pwrite+fdatasync:     %10.0f /s (%.0f /s after the create phases)\n", raw, raw_after);
  std::printf("braid.create, 1 client:         %10.0f /s  = %.2fx raw\n", one, one / raw);
  std::printf("braid.create, 32 clients:       %10.0f /s  = %.2fx raw (memory store: %.0f /s)\n", many, many / raw,
              memory_many);
  }
  const bool store_phase = phases.find("store") != std::string::npos;
  const bool http_phase = phases.find("http") != std::string::npos;
  if (!store_phase && !http_phase) {
    std::filesystem::remove_all(dir);
    return 0;
  }

  // 2. Gets on a big store, persistent and in memory.
  auto t0 = Clock::now();
  const auto ids = bulk_load((dir / "big.oskel").string(), braids);
  std::printf("bulk load of %zu braids:        %.1f s (%.1f MB file)\n", ids.size(),
              std::chrono::duration<double>(Clock::now() - t0).count(),
              static_cast<double>(std::filesystem::file_size(dir / "big.oskel")) / 1e6);
  if (store_phase) {
    auto oskel = so::OskelStore::open({(dir / "big.oskel").string()}).value();
    corvane::store::MemoryStore memory;
    for (std::uint64_t at = 0; at < braids; ++at) {
      if (!memory.put(bench_braid(at), corvane::core::memory::unlimited())) return 1;
    }
    (void)rate(kGetClients, 1.0, StoreGets{*oskel, ids});
    double o = 0, m = 0;
    for (int turn = 0; turn < kTurns; ++turn) {
      o += rate(kGetClients, seconds / kTurns, StoreGets{*oskel, ids}) / kTurns;
      m += rate(kGetClients, seconds / kTurns, StoreGets{memory, ids}) / kTurns;
    }
    std::printf("get on the store itself, %d threads: oskel %.0f /s, memory %.0f /s = %.2fx\n", kGetClients, o, m, o / m);
  }
  if (!http_phase) {
    std::filesystem::remove_all(dir);
    return 0;
  }
  // Both servers run side by side and are timed in turns, so a change in
  // the load of the machine meets both alike.
  double oskel_gets = 0, memory_gets = 0;
  {
    Server oskel_server({"-s", "oskel", "--storage-path", (dir / "big.oskel").string()}, dir / "big.log");
    Server memory_server({"-s", "memory"}, dir / "memory.log");
    t0 = Clock::now();
    {
      std::vector<std::thread> fill;
      for (int c = 0; c < kGetClients; ++c) {
        fill.emplace_back([&, c] {
          Http http(memory_server.port);
          for (std::uint64_t i = static_cast<std::uint64_t>(c); i < braids; i += kGetClients) http.call(create_body(i));
        });
      }
      for (auto& t : fill) t.join();
    }
    std::printf("memory store filled over JSON-RPC in %.1f s\n", std::chrono::duration<double>(Clock::now() - t0).count());
    std::vector<std::unique_ptr<Http>> conns(kGetClients);
    (void)rate(kGetClients, 1.0, Gets{conns, oskel_server.port, ids});  // warm the cache
    (void)rate(kGetClients, 1.0, Gets{conns, memory_server.port, ids});
    for (int turn = 0; turn < kTurns; ++turn) {
      oskel_gets += rate(kGetClients, seconds / kTurns, Gets{conns, oskel_server.port, ids}) / kTurns;
      memory_gets += rate(kGetClients, seconds / kTurns, Gets{conns, memory_server.port, ids}) / kTurns;
    }
  }
  std::printf("braid.get over HTTP, %d clients, %llu braids: oskel %.0f /s, memory %.0f /s = %.2fx\n", kGetClients,
              static_cast<unsigned long long>(braids), oskel_gets, memory_gets, oskel_gets / memory_gets);
  std::filesystem::remove_all(dir);
  return 0;
}

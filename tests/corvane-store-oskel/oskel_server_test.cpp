// The service on the persistent store as a user runs it: the real
// executable with `-s oskel`, spoken to over JSON-RPC on loopback ports the
// system chooses, stopped, killed and started again on the same file.
#include <csignal>
#include <cstdlib>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <regex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "corvane-core/hash/sha256.hpp"
#include "temp_dir.hpp"

namespace corvane::store_oskel {
namespace {

using json = nlohmann::json;
using service::testing::ChildProcess;
using service::testing::clean_env;
using testing::TempDir;
namespace asio = boost::asio;

std::vector<std::string> server_args(const std::string& path) {
  return {"server", "-s", "oskel", "--storage-path", path, "--http-address", "127.0.0.1:0", "--no-rpc"};
}

// A running server on the store at `path`, and its HTTP port.
struct Server {
  explicit Server(const std::string& path) : process(server_args(path), clean_env()) {
    auto line = process.wait_for_line("REST + JSON-RPC 2.0 listening on http://");
    if (!line) return;
    std::smatch m;
    if (std::regex_search(*line, m, std::regex(R"(:(\d+)/?\s*$)"))) port = static_cast<std::uint16_t>(std::stoi(m[1]));
  }
  ChildProcess process;
  std::uint16_t port = 0;
};

// One JSON-RPC call over its own connection: the response body parsed, or
// null when the connection broke before a whole answer came.
json call(std::uint16_t port, const std::string& method, const json& params) {
  const std::string body = json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}.dump();
  const std::string request = "POST /jsonrpc HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: application/json\r\n"
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  asio::io_context ioc;
  asio::ip::tcp::socket s(ioc);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return nullptr;
  asio::write(s, asio::buffer(request), ec);
  if (ec) return nullptr;
  std::string answer;
  asio::read(s, asio::dynamic_buffer(answer), ec);
  const auto start = answer.find("\r\n\r\n");
  if (start == std::string::npos) return nullptr;
  return json::parse(answer.substr(start + 4), nullptr, false);
}

json result(std::uint16_t port, const std::string& method, const json& params) {
  json r = call(port, method, params);
  EXPECT_TRUE(r.is_object() && r.contains("result")) << method << " " << params.dump() << " -> " << r.dump();
  return r.is_object() && r.contains("result") ? r["result"] : json();
}

json create(std::uint16_t port, const std::string& content, std::uint64_t size) {
  return call(port, "braid.create",
              {{"data_hash", core::hash::sha256(content).str()}, {"mime_type", "text/plain"}, {"size", size}});
}

std::vector<std::string> ids_of(const json& braids) {
  std::vector<std::string> out;
  for (const auto& b : braids) out.push_back(b["@id"]);
  return out;
}

TEST(OskelServer, BraidsSurviveARestartAndPageAndSortOverJsonRpc) {
  TempDir dir;
  const std::string path = dir.file("data/corvane.oskel");
  std::vector<std::string> created;  // ids in creation order; sizes grow with the index
  std::string removed;
  {
    Server server(path);
    ASSERT_NE(server.port, 0) << server.process.out() << server.process.err();
    for (int i = 0; i < 150; ++i) {
      json r = create(server.port, "content-" + std::to_string(i), 10 + i);
      ASSERT_TRUE(r.contains("result")) << r.dump();
      created.push_back(r["result"]["@id"]);
    }
    const json got = result(server.port, "braid.get", {{"id", created[7]}});
    EXPECT_EQ(got["@id"], created[7]);
    EXPECT_EQ(got["size"], 17);
    EXPECT_EQ(result(server.port, "braid.get_by_hash", {{"hash", core::hash::sha256("content-7").str()}})["@id"],
              created[7]);
    removed = created.back();
    created.pop_back();
    EXPECT_EQ(result(server.port, "braid.delete", {{"id", removed}}), true);
    EXPECT_EQ(result(server.port, "braid.delete", {{"id", removed}}), false);
    // A second server on the same file is refused at start-up.
    auto second = service::testing::run_corvane(server_args(path), clean_env());
    EXPECT_EQ(second.code, 2) << second.out << second.err;
    EXPECT_NE((second.out + second.err).find("Database already open. Cannot acquire lock."), std::string::npos)
        << second.out << second.err;
    server.process.signal(SIGTERM);
    EXPECT_EQ(server.process.wait(), 0) << server.process.out();
  }
  Server server(path);
  ASSERT_NE(server.port, 0) << server.process.out() << server.process.err();
  for (std::size_t i = 0; i < created.size(); i += 37) {
    EXPECT_EQ(result(server.port, "braid.get", {{"id", created[i]}})["@id"], created[i]);
  }
  json gone = call(server.port, "braid.get", {{"id", removed}});
  EXPECT_TRUE(gone.contains("error")) << gone.dump();

  // 149 braids: a default page of 100, then the rest.
  const json first = result(server.port, "braid.query", {{"filter", json::object()}, {"order", "SmallestFirst"}});
  EXPECT_EQ(first["braids"].size(), 100u);
  EXPECT_EQ(first["total_count"], 149);
  EXPECT_EQ(first["has_more"], true);
  const json rest =
      result(server.port, "braid.query", {{"filter", {{"offset", 100}}}, {"order", "SmallestFirst"}});
  EXPECT_EQ(rest["braids"].size(), 49u);
  EXPECT_EQ(rest["has_more"], false);
  std::vector<std::string> all = ids_of(first["braids"]);
  for (const auto& id : ids_of(rest["braids"])) all.push_back(id);
  EXPECT_EQ(all, created);  // smallest first is creation order here
  const json largest =
      result(server.port, "braid.query", {{"filter", {{"limit", 3}}}, {"order", "LargestFirst"}});
  EXPECT_EQ(ids_of(largest["braids"]),
            (std::vector<std::string>{created[148], created[147], created[146]}));
  const json past = result(server.port, "braid.query", {{"filter", {{"offset", 500}}}, {"order", "NewestFirst"}});
  EXPECT_TRUE(past["braids"].empty());
  EXPECT_EQ(past["total_count"], 149);
  EXPECT_EQ(past["has_more"], false);
}

// The server killed at random moments while a client creates braids: after
// each restart every braid whose creation was answered is there. A few
// cycles here; OSKEL_STORE_KILL_CYCLES asks for more (bench/oskel_store_kill.sh).
TEST(OskelServer, NoAnsweredCreateIsLostWhenTheServerIsKilled) {
  TempDir dir;
  const std::string path = dir.file("kill.oskel");
  const char* cycles_env = std::getenv("OSKEL_STORE_KILL_CYCLES");
  const int cycles = cycles_env ? std::atoi(cycles_env) : 3;
  const char* seed_env = std::getenv("OSKEL_STORE_KILL_SEED");
  const unsigned seed = seed_env ? static_cast<unsigned>(std::atol(seed_env)) : std::random_device{}();
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::vector<std::string> answered;
  int next = 0;
  std::size_t checked = 0;  // answered braids already seen after a restart
  for (int cycle = 0; cycle < cycles; ++cycle) {
    Server server(path);
    ASSERT_NE(server.port, 0) << server.process.out() << server.process.err();
    // The braids answered since the last check are there; the earlier ones
    // were checked after an earlier restart and are counted below.
    for (; checked < answered.size(); ++checked) {
      server.process.drain();  // each get logs a line
      ASSERT_EQ(result(server.port, "braid.get", {{"id", answered[checked]}})["@id"], answered[checked])
          << "cycle " << cycle;
    }
    const json total = result(server.port, "braid.query", {{"filter", {{"limit", 0}}}});
    ASSERT_GE(total["total_count"].get<std::size_t>(), answered.size()) << "cycle " << cycle;
    std::atomic<bool> stop{false};
    std::thread client([&] {
      while (!stop) {
        json r = create(server.port, "kill-" + std::to_string(next++), 1);
        if (r.is_object() && r.contains("result")) answered.push_back(r["result"]["@id"]);
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(50, 400)(random)));
    // A server whose output pipe filled up (it logs every unauthenticated
    // create) stalls until then; the kill ends it all the same.
    server.process.signal(SIGKILL);
    server.process.wait();
    stop = true;
    client.join();
  }
  Server server(path);
  ASSERT_NE(server.port, 0) << server.process.out() << server.process.err();
  for (const auto& id : answered) {
    server.process.drain();
    EXPECT_EQ(result(server.port, "braid.get", {{"id", id}})["@id"], id);
  }
  EXPECT_GE(result(server.port, "braid.query", {{"filter", {{"limit", 0}}}})["total_count"].get<std::size_t>(),
            answered.size());
}

// A first start on a fresh directory stopped at many points while it makes
// the data file, by SIGKILL (a crash) and by SIGTERM (a Ctrl-C, a service
// manager): the next start on the same path, at once, opens the store and
// serves, every time. The guarded faults: the file was made in place and
// given its magic number only at the end, so a stop in between left a file
// that every later start refused ("Database open error: I/O error: invalid
// data") although nothing had been stored; and a start right after a kill
// could find the file still locked by the process the kernel was tearing
// down. The stops are timed from the moment the first file appears in the
// directory, so they fall in the creation whatever the build's speed.
TEST(OskelServer, AFirstStartStoppedWhileItMakesTheFileStartsAgain) {
  using namespace std::chrono_literals;
  const std::chrono::microseconds delays[] = {0us, 500us, 1ms, 2ms, 4ms, 8ms};
  for (const int sig : {SIGKILL, SIGTERM}) {
    for (const auto delay : delays) {
      const std::string where =
          std::string(sig == SIGKILL ? "SIGKILL " : "SIGTERM ") + std::to_string(delay.count()) + " us after the first file";
      SCOPED_TRACE(where);
      TempDir dir;
      const std::string path = dir.file("corvane.oskel");
      const int watch = ::inotify_init1(IN_CLOEXEC);
      ASSERT_GE(watch, 0);
      ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_CREATE), 0);
      {
        ChildProcess first(server_args(path), clean_env());
        pollfd created{watch, POLLIN, 0};
        const bool appeared = ::poll(&created, 1, 60'000) == 1;
        ::close(watch);
        ASSERT_TRUE(appeared) << first.out() << first.err();
        std::this_thread::sleep_for(delay);
        first.signal(sig);
        first.wait();
      }
      Server again(path);
      ASSERT_NE(again.port, 0) << again.process.out() << again.process.err();
      const json made = create(again.port, where, 1);
      ASSERT_TRUE(made.contains("result")) << made.dump();
      EXPECT_EQ(result(again.port, "braid.get", {{"id", made["result"]["@id"]}})["@id"], made["result"]["@id"]);
    }
  }
}

// A start refused for what it finds under the store's name says which file
// and what is wrong with it, and changes nothing there. The faults: a file
// that is no database (as the earlier version's interrupted first start
// left one: sized, without its magic number) was refused "Database open
// error: I/O error: invalid data", naming no file and saying nothing of
// what to do; a FIFO under the name was deleted and replaced.
TEST(OskelServer, AStartRefusedForWhatIsUnderTheNameNamesTheFile) {
  const struct {
    const char* name;
    std::function<void(const std::string&)> make;
    std::vector<std::string> says;
    std::function<bool(const std::string&)> unchanged;
  } cases[] = {
      {"a file that is no database",
       [](const std::string& path) { std::ofstream(path, std::ios::binary) << std::string(1 << 20, '\0'); },
       {"not a database file", "if nothing was stored in it, move it away"},
       [](const std::string& path) {
         std::ifstream in(path, std::ios::binary);
         return std::string(std::istreambuf_iterator<char>(in), {}) == std::string(1 << 20, '\0');
       }},
      {"a FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, {"a FIFO"},
       [](const std::string& path) { return std::filesystem::is_fifo(std::filesystem::symlink_status(path)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("corvane.oskel");
    c.make(path);
    // Refused, it ends; started in spite of what is there, it is stopped.
    ChildProcess started(server_args(path), clean_env());
    const auto listening = started.wait_for_line("REST + JSON-RPC 2.0 listening on http://");
    EXPECT_FALSE(listening.has_value()) << *listening;
    if (listening) started.signal(SIGTERM);
    EXPECT_EQ(started.wait(), 2) << started.out() << started.err();
    const std::string said = started.out() + started.err();
    EXPECT_NE(said.find(path + ": "), std::string::npos) << said;
    for (const std::string& phrase : c.says) EXPECT_NE(said.find(phrase), std::string::npos) << phrase << "\n" << said;
    EXPECT_TRUE(c.unchanged(path));
    EXPECT_FALSE(std::filesystem::exists(path + ".new"));
  }
}

}  // namespace
}  // namespace corvane::store_oskel

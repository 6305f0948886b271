// One SIGINT stops the corvane executable within its bound while clients
// keep it busy, as a user would see it: the real executable on the
// persistent store, clients over real sockets.
#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../corvane-store-oskel/temp_dir.hpp"
#include "child_process.hpp"
#include "corvane-core/memory/allowance.hpp"
#include "corvane-service/rpc/client.hpp"
#include "corvane-service/server/serve_all.hpp"
#include "corvane-store-oskel/oskel_store.hpp"

namespace corvane::service {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using nlohmann::json;
using testing::ChildProcess;
using testing::clean_env;
using testing::port_after;

// A newline TCP JSON-RPC client on a blocking socket whose reads give up
// after 30 s.
class LineClient {
 public:
  explicit LineClient(std::uint16_t port) : socket_(io_) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    timeval limit{30, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }

  // The answer to `request`, or nothing once the connection has ended.
  std::optional<json> call(const std::string& request) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(request + "\n"), ec);
    if (ec) return std::nullopt;
    const std::size_t n = asio::read_until(socket_, asio::dynamic_buffer(buffer_), '\n', ec);
    if (ec) return std::nullopt;
    json answer = json::parse(buffer_.substr(0, n - 1));
    buffer_.erase(0, n);
    return answer;
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  std::string buffer_;
};

// What the clients were told was stored; safe from any thread.
class Answered {
 public:
  void add(const std::string& id) {
    const std::lock_guard lock(mu_);
    ids_.insert(id);
  }
  [[nodiscard]] std::set<std::string> ids() const {
    const std::lock_guard lock(mu_);
    return ids_;
  }

 private:
  mutable std::mutex mu_;
  std::set<std::string> ids_;
};

std::string create_request(const std::string& hash) {
  return R"({"jsonrpc":"2.0","method":"braid.create","params":{"data_hash":")" + hash +
         R"(","mime_type":"text/plain","size":3,"description":")" + std::string(512, 'd') + R"("},"id":1})";
}

std::string session_request(int session, int contributions) {
  std::string list;
  for (int i = 0; i < contributions; ++i) {
    if (i != 0) list += ",";
    list += fmt::format(R"({{"agent":"did:key:ann","role":"Creator","content_hash":"c:{}:{}"}})", session, i);
  }
  return fmt::format(
      R"({{"jsonrpc":"2.0","method":"contribution.record_session","params":{{"session_id":"s{}","source_ambrel":"svc",)"
      R"("contributions":[{}]}},"id":2}})",
      session, list);
}

// Clients looping scans of the whole store kept the process running after
// a SIGINT for as long as they went on (their connections were never
// stopped), and a recording of thousands of contributions stored every one
// of them first; "shut down cleanly" was logged while they still ran. One
// SIGINT now ends the process with 0 within the drain and the time for
// store work, the log says "shut down cleanly" because everything ended,
// and the store holds every write that was answered as done.
TEST(ShutdownUnderLoad, OneSigintEndsTheRunWithinItsBoundAndKeepsEveryAnsweredWrite) {
  store_oskel::testing::TempDir dir;
  const std::string path = dir.file("braids.oskel");
  ChildProcess server({"server", "--http-address", "127.0.0.1:0", "--rpc-address", "127.0.0.1:0", "--port", "0",
                       "--storage", "oskel", "--storage-path", path},
                      clean_env());
  const auto tcp_port = port_after(server, "JSON-RPC 2.0 TCP (newline-delimited) listening on 127.0.0.1:");
  const auto rpc_port = port_after(server, "Corvane rpc server listening on 127.0.0.1:");
  ASSERT_TRUE(tcp_port != 0 && rpc_port != 0) << server.out() << server.err();

  Answered answered;
  {
    LineClient filler(tcp_port);
    for (int i = 0; i < 40; ++i) {
      const auto created = filler.call(create_request(fmt::format("sha256:{:064x}", i)));
      ASSERT_TRUE(created && created->contains("result")) << (created ? created->dump() : "closed");
      answered.add((*created)["result"]["@id"]);
    }
  }

  std::atomic<int> scans{0};
  std::atomic<int> recordings_sent{0};
  std::vector<std::thread> clients;
  const std::string scan = R"({"jsonrpc":"2.0","method":"braid.query","params":{"filter":{"limit":100000}},"id":3})";
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      LineClient c(tcp_port);
      while (const auto page = c.call(scan)) ++scans;
    });
  }
  for (int i = 0; i < 2; ++i) {
    clients.emplace_back([&] {
      auto c = rpc::RpcClient::connect("127.0.0.1", rpc_port);
      if (!c) return;
      store::QueryFilter every;
      every.limit = 100'000;
      while (c->call(rpc::CorvaneRpcRequest{rpc::request::QueryBraids{every, store::QueryOrder::NewestFirst}})) ++scans;
    });
  }
  // Writes, one braid at a time and as recordings of many contributions:
  // what each answer says was stored must be there after the stop.
  clients.emplace_back([&] {
    LineClient c(tcp_port);
    for (int i = 1000;; ++i) {
      const auto created = c.call(create_request(fmt::format("sha256:{:064x}", i)));
      if (!created) return;
      if (created->contains("result")) answered.add((*created)["result"]["@id"]);
    }
  });
  clients.emplace_back([&] {
    LineClient c(tcp_port);
    for (int session = 0;; ++session) {
      ++recordings_sent;
      const auto recorded = c.call(session_request(session, 3000));
      if (!recorded) return;
      // All of them, or those its error names.
      json stored = json::array();
      if (recorded->contains("result")) {
        stored = (*recorded)["result"]["braid_ids"];
      } else if ((*recorded)["error"].contains("data") && (*recorded)["error"]["data"].contains("stored_braid_ids")) {
        stored = (*recorded)["error"]["data"]["stored_braid_ids"];
      }
      for (const auto& id : stored) answered.add(id);
    }
  });

  // The load runs until scans have been answered, a write was answered
  // under it and a recording is under way, then one SIGINT.
  const auto loaded = [&] { return scans >= 6 && recordings_sent >= 1 && answered.ids().size() > 40; };
  const auto warm = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!loaded() && std::chrono::steady_clock::now() < warm) server.drain(std::chrono::milliseconds(10));
  EXPECT_TRUE(loaded()) << "the load did not start within a minute: " << scans << " scans, "
                        << answered.ids().size() << " writes answered";
  server.signal(SIGINT);
  // The bound the README states: the drain, then the time for store work.
  const auto bound = server::kDrainTime + server::kStoreWorkTime;
  const auto code = server.wait_for(bound);
  EXPECT_EQ(code, std::optional<int>(0)) << "still running " << bound.count() << " s after the SIGINT";
  if (!code) {
    server.signal(SIGKILL);
    (void)server.wait();
  }
  for (auto& t : clients) t.join();
  EXPECT_NE(server.out().find("Corvane shut down cleanly"), std::string::npos) << server.out().substr(0, 4000);
  EXPECT_EQ(server.out().find("still running"), std::string::npos);

  // Every write answered as done is in the store once it is reopened.
  auto reopened = store_oskel::open_braid_store(path);
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  const auto ids = answered.ids();
  EXPECT_GT(ids.size(), 40u);
  std::size_t missing = 0;
  for (const auto& id : ids) {
    auto got = (*reopened)->get(core::types::BraidId(id), core::memory::unlimited());
    if (!got || !*got) ++missing;
  }
  EXPECT_EQ(missing, 0u) << "of " << ids.size();
}

}  // namespace
}  // namespace corvane::service

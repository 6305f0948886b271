// The HTTP server while writes to the in-memory store wait for its write
// lock: the store as start-up makes it (the bootstrap given the blocking
// pool), a read of the store holding the braid map's read lock as a
// whole-store query does, and as many creates as the server has threads
// waiting behind it.
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "../budget_waits.hpp"
#include "corvane-core/memory/allowance.hpp"
#include "corvane-service/backend/jobs_in_flight.hpp"
#include "corvane-service/bootstrap/infant_bootstrap.hpp"
#include "corvane-service/http/server.hpp"
#include "read_lock_holder.hpp"
#include "state_over.hpp"

namespace corvane::service::http::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Far longer than any of the answers below takes.
constexpr auto kPatience = 10s;
// The description of each waiting create: its request is drawn on the
// memory budget beyond the connection's allowance while it is served.
constexpr std::size_t kDescription = 256 * 1024;

std::string create_params(const std::string& hash) {
  return R"({"data_hash":")" + hash + R"(","mime_type":"text/plain","size":1,"description":")" +
         std::string(kDescription, 'd') + R"("})";
}

// The in-memory store's work ran inline on the HTTP server's threads. A
// write waits for the braid map's write lock while queries read it, and a
// stream of whole-store queries from other listeners kept it for seconds:
// as many creates as the server has threads held every one of them in
// that wait, so /health, which only counts the store (a read, let in
// beside the queries), found no thread to answer it. The server's stop
// joined those threads too, past its drain, for as long as the queries
// went on. A write that finds the lock held now runs on the blocking pool,
// as the persistent store's work does: the threads stay free, and the stop
// leaves the jobs behind once its drain and its wait for them are over.
TEST(BusyMemoryStore, HealthAnswersAndTheStopIsBoundedWhileCreatesWaitForTheWriteLock) {
  constexpr unsigned kThreads = 2;
  const auto permissive = make_state(gate::EnforcementMode::Permissive).method_gate;
  // Room for the waiting creates' jobs and the count's.
  asio::thread_pool pool(kThreads + 2);

  bootstrap::BootstrapConfig config;
  config.storage.backend = "memory";
  bootstrap::BootstrapOptions options;
  options.blocking_pool = pool.get_executor();
  asio::io_context io;
  auto booting = asio::co_spawn(
      io,
      bootstrap::infant_bootstrap_with_config_and_reader(
          config, [](std::string_view) -> std::optional<std::string> { return std::nullopt; }, options),
      asio::use_future);
  io.run();
  auto booted = booting.get();
  ASSERT_TRUE(booted) << booted.error().to_string();
  app::AppState state = std::move(booted->state);
  state.method_gate = permissive;

  ServerOptions server_options = TestServer::short_timeouts();
  server_options.threads = kThreads;
  server_options.drain_timeout = 200ms;
  server_options.memory = net::MemoryBudget::create(64 * net::kMiB);
  const auto budget = server_options.memory;
  HttpServer server(std::make_shared<const Router>(create_router(state, {})), server_options);
  const auto port = server.start("127.0.0.1", 0);
  ASSERT_TRUE(port) << port.error();
  {
    Client client(*port);
    ASSERT_TRUE(rpc_call(client, "braid.create", R"({"data_hash":"held","mime_type":"t","size":1})").contains("result"));
  }

  // Made before the holder, so that they end after it has let go.
  std::vector<std::future<nlohmann::json>> creates;
  std::future<Reply> health;
  store::testing::ReadLockHolder holder(*state.store->store(), core::types::ContentHash("held"));
  ASSERT_TRUE(holder.holds());
  for (unsigned i = 0; i < kThreads; ++i) {
    creates.push_back(std::async(std::launch::async, [port = *port, i] {
      Client client(port);
      return rpc_call(client, "braid.create", create_params("waiting-" + std::to_string(i)));
    }));
  }
  // Every create has been read, and is being served.
  ASSERT_TRUE(service::testing::eventually([&] { return budget->in_use() >= kThreads * kDescription; }))
      << budget->in_use();
  std::this_thread::sleep_for(100ms);

  health = std::async(std::launch::async, [port = *port] {
    Client client(port);
    return client.request("GET", "/health");
  });
  if (health.wait_for(kPatience) == std::future_status::ready) {
    const Reply r = health.get();
    EXPECT_EQ(r.status, 200u);
    EXPECT_NE(r.body.find(R"("braid_count":1)"), std::string::npos) << r.body;
  } else {
    ADD_FAILURE() << "/health was not answered while the creates waited for the store";
  }
  for (auto& create : creates) EXPECT_EQ(create.wait_for(0s), std::future_status::timeout);

  // The stop ends within its drain and its wait for the jobs, which are
  // still in flight.
  auto stopped = std::async(std::launch::async, [&server] {
    return server.wait_for_jobs(std::chrono::steady_clock::now() + 200ms);
  });
  if (stopped.wait_for(kPatience) == std::future_status::ready) {
    EXPECT_FALSE(stopped.get()) << "the creates' jobs ended while the store was held";
  } else {
    ADD_FAILURE() << "the stop did not end while the creates waited for the store";
  }

  // Let go, the creates' writes are done, though their connections were
  // closed by the stop.
  holder.release();
  EXPECT_TRUE(backend::wait_until_no_job_in_flight(std::chrono::steady_clock::now() + 1min));
  EXPECT_TRUE(server.wait_for_jobs(std::chrono::steady_clock::now() + 1min));
  for (auto& create : creates) create.wait();
  io.restart();
  auto counting = asio::co_spawn(io, state.store->stored_count(), asio::use_future);
  io.run();
  const auto counted = counting.get();
  ASSERT_TRUE(counted) << counted.error().to_string();
  EXPECT_EQ(*counted, 1u + kThreads);
}

}  // namespace
}  // namespace corvane::service::http::testing

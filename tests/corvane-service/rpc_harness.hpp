#pragma once

#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "braid_fixture.hpp"
#include "corvane-service/app/app_state.hpp"
#include "corvane-service/backend/jobs_in_flight.hpp"
#include "corvane-service/net/answer_memory.hpp"
#include "corvane-service/rpc/client.hpp"
#include "corvane-service/rpc/listener.hpp"
#include "env_table.hpp"

namespace corvane::service::testing {

// Runs one coroutine to completion on a fresh io_context.
template <class T>
T run_sync(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  io.run();
  return future.get();
}

// Stores `count` braids by did:key:alice with a description of 1 MiB each,
// so that an answer listing them all is about `count` MiB.
inline void put_big_braids(const app::AppState& state, int count) {
  const std::string big(1 << 20, 'x');
  for (int i = 0; i < count; ++i) {
    auto b = store::testing::make_braid("big" + std::to_string(i));
    b.metadata.description = core::types::SharedText(big);
    ASSERT_TRUE(run_sync(state.store->put(b, core::memory::unlimited())));
  }
}

// The memory of one answer served in process: its own connection, on a
// budget of the default size, and no frame around it (a write holds the
// room of its answer on the answer itself).
inline std::shared_ptr<net::AnswerMemory> answer_memory() {
  return std::make_shared<net::AnswerMemory>(net::memory_or_default(nullptr));
}

// One request served in process, drawing on an answer memory of its own.
inline rpc::CorvaneRpcResponse serve_sync(const rpc::ServeCorvaneRpc& serve, rpc::CorvaneRpcRequest request) {
  auto memory = answer_memory();
  return run_sync(serve.serve(rpc::CallContext{}, std::move(request), *memory));
}

inline app::AppState memory_state(std::map<std::string, std::string, std::less<>> vars = {}) {
  app::AppOptions options;
  options.env = env_of(std::move(vars));
  return app::AppState::new_memory(core::agents::Did("did:ambrel:test"), options);
}

// A typed RPC listener on 127.0.0.1 with an ephemeral port, served by two
// threads; stopped through its shutdown flag when the harness ends. Blocking
// work runs on a pool of two threads of its own unless one is given.
class RpcHarness {
 public:
  explicit RpcHarness(app::AppState state, std::string ip = "127.0.0.1")
      : RpcHarness(std::move(state), std::move(ip), {}, {}) {}
  RpcHarness(app::AppState state, rpc::RpcListenerOptions options, boost::asio::any_io_executor blocking_pool = {})
      : RpcHarness(std::move(state), "127.0.0.1", options, std::move(blocking_pool)) {}
  RpcHarness(app::AppState state, std::string ip, rpc::RpcListenerOptions options,
             boost::asio::any_io_executor blocking_pool)
      : state_(std::move(state)),
        server_(rpc::CorvaneServer::from_app_state(
            state_, blocking_pool ? blocking_pool : boost::asio::any_io_executor(pool_.get_executor()))) {
    std::promise<std::string> bound;
    auto bound_future = bound.get_future();
    result_ = boost::asio::co_spawn(
        io_,
        rpc::run_rpc_server(
            server_, rpc::ListenAddress{std::move(ip), 0}, shutdown_,
            [&bound](const std::string& address) { bound.set_value(address); }, options),
        boost::asio::use_future);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    // A bind failure completes the listener without calling back.
    while (bound_future.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
      if (result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return;
    }
    address_ = bound_future.get();
    port_ = static_cast<std::uint16_t>(std::stoi(address_.substr(address_.rfind(':') + 1)));
  }
  ~RpcHarness() {
    stop();
    io_.stop();
    for (auto& t : threads_) t.join();
    // Jobs on a pool (this harness's, or the store's, which the test owns)
    // hand their results to io_: they end before it goes.
    pool_.join();
    EXPECT_TRUE(backend::wait_until_no_job_answers_to(io_, std::chrono::steady_clock::now() + std::chrono::minutes(1)));
  }

  // Fires the shutdown flag without waiting for the listener.
  void begin_stop() { shutdown_.fire(); }

  // Fires the shutdown flag and waits for the listener's result.
  tl::expected<std::size_t, error::ServiceError> stop() {
    shutdown_.fire();
    if (!stopped_) {
      stopped_ = true;
      final_ = result_.get();
    }
    return final_;
  }

  [[nodiscard]] bool bound() const { return port_ != 0; }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] const std::string& address() const { return address_; }
  [[nodiscard]] const app::AppState& state() const { return state_; }
  [[nodiscard]] rpc::RpcClient connect() const { return rpc::RpcClient::connect("127.0.0.1", port_).value(); }

 private:
  boost::asio::io_context io_;
  boost::asio::thread_pool pool_{2};
  app::AppState state_;
  rpc::CorvaneServer server_;
  net::ShutdownWatch shutdown_;
  std::future<tl::expected<std::size_t, error::ServiceError>> result_;
  tl::expected<std::size_t, error::ServiceError> final_;
  bool stopped_ = false;
  std::vector<std::thread> threads_;
  std::string address_;
  std::uint16_t port_ = 0;
};

}  // namespace corvane::service::testing

#pragma once

// What the typed RPC benchmarks share: an in-memory service state filled
// with small braids, and a typed RPC listener over a state on loopback.

#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "corvane-core/braid/builder.hpp"
#include "corvane-core/hash/sha256.hpp"
#include "corvane-service/app/app_state.hpp"
#include "corvane-service/rpc/listener.hpp"

namespace corvane::bench {

// An in-memory state with no environment settings.
inline service::app::AppState empty_state() {
  service::app::AppOptions options;
  options.env = [](std::string_view) { return std::optional<std::string>(); };
  return service::app::AppState::new_memory(core::agents::Did("did:ambrel:bench"), options);
}

// A state holding `count` small braids by one agent; their identifiers in
// the order they were stored.
inline service::app::AppState filled_state(std::size_t count, std::vector<core::types::BraidId>& ids) {
  auto state = empty_state();
  auto& store = *state.store->store();
  for (std::size_t i = 0; i < count; ++i) {
    auto b = core::braid::Braid::builder()
                 .data_hash(core::hash::sha256("braid-" + std::to_string(i)))
                 .mime_type("text/plain")
                 .with_size(i)
                 .attributed_to(core::agents::Did("did:key:bench"))
                 .build();
    ids.push_back(b->id);
    (void)store.put(*b, core::memory::unlimited());
  }
  return state;
}

// A typed RPC listener on 127.0.0.1 with an ephemeral port, on `threads`
// threads of its own, with a blocking pool of two; stopped when destroyed.
class RpcBenchServer {
 public:
  RpcBenchServer(const service::app::AppState& state, int threads) {
    std::promise<std::string> bound;
    auto address = bound.get_future();
    boost::asio::co_spawn(io_,
                          service::rpc::run_rpc_server(service::rpc::CorvaneServer::from_app_state(state, pool_.get_executor()),
                                                       service::rpc::ListenAddress{"127.0.0.1", 0}, shutdown_,
                                                       [&bound](const std::string& a) { bound.set_value(a); }),
                          boost::asio::detached);
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    const auto text = address.get();
    port_ = static_cast<std::uint16_t>(std::stoi(text.substr(text.rfind(':') + 1)));
  }
  ~RpcBenchServer() {
    shutdown_.fire();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  RpcBenchServer(const RpcBenchServer&) = delete;
  RpcBenchServer& operator=(const RpcBenchServer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  boost::asio::io_context io_;
  boost::asio::thread_pool pool_{2};
  service::net::ShutdownWatch shutdown_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
};

}  // namespace corvane::bench

#pragma once

// The service's router over a store the test controls (switch_store.hpp),
// on a real loopback socket, and JSON-RPC calls to it.

#include <memory>
#include <string>

#include "corvane-core/encoding/api.hpp"
#include "service_fixture.hpp"
#include "switch_store.hpp"

namespace corvane::service::http::testing {

// A state over `backend`, with no environment, and the test gate of
// make_state.
inline app::AppState state_over(std::shared_ptr<const backend::BraidBackend> backend, gate::EnforcementMode mode) {
  app::AppOptions options;
  options.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  auto state = app::AppState::with_store(std::move(backend), core::agents::Did(std::string(kServiceAgent)), options);
  state.method_gate = make_state(mode).method_gate;
  return state;
}

// A state over `backend` with the test gate of make_state and the given
// backend name.
inline app::AppState make_state_over(const SwitchBackend& backend, gate::EnforcementMode mode,
                                     std::string backend_name) {
  auto state = state_over(backend.backend, mode);
  state.backend_name = std::move(backend_name);
  return state;
}

// One JSON-RPC request over a keep-alive connection; the answer's value.
inline nlohmann::json rpc_call(Client& client, std::string_view method, std::string_view params) {
  std::string body = R"({"jsonrpc":"2.0","method":")" + std::string(method) + R"(","params":)" + std::string(params) +
                     R"(,"id":1})";
  Reply r = client.post_json("/jsonrpc", std::move(body));
  if (r.status != 200) throw std::runtime_error("status " + std::to_string(r.status));
  return core::encoding::parse_json(r.body).value();
}

// The router over a switchable store.
struct SwitchFixture {
  explicit SwitchFixture(gate::EnforcementMode mode = gate::EnforcementMode::Permissive,
                         std::string backend_name = "oskel", std::shared_ptr<net::MemoryBudget> memory = nullptr)
      : state(make_state_over(backend, mode, std::move(backend_name))),
        server(create_router(state, {}), with_memory(std::move(memory))) {}
  // The server stops, the jobs its requests left on the pool end (they hand
  // their results to the server's contexts), and only then does it go.
  ~SwitchFixture() {
    server.shutdown();
    backend.pool.join();
  }

  static ServerOptions with_memory(std::shared_ptr<net::MemoryBudget> memory) {
    ServerOptions o = TestServer::short_timeouts();
    o.memory = std::move(memory);
    return o;
  }

  SwitchBackend backend;
  app::AppState state;
  TestServer server;
};

}  // namespace corvane::service::http::testing

#pragma once

// The service's router on a real loopback socket, over a fresh in-memory
// store, with the method gate in the mode a test asks for. Two tokens are
// known: "alice-token" speaks for did:key:alice, "plain-token" for no DID.

#include <memory>
#include <string>

#include <spdlog/spdlog.h>

#include "corvane-core/hash/sha256.hpp"
#include "corvane-service/app/app_state.hpp"
#include "corvane-service/server/service_router.hpp"
#include "test_client.hpp"

namespace corvane::service::http::testing {

using server::create_router;

inline constexpr std::string_view kAliceToken = "alice-token";
inline constexpr std::string_view kPlainToken = "plain-token";
inline constexpr std::string_view kAlice = "did:key:alice";
inline constexpr std::string_view kServiceAgent = "did:key:service";

inline app::AppState make_state(gate::EnforcementMode mode) {
  spdlog::set_level(spdlog::level::err);  // the permissive gate warns on every call
  app::AppOptions options;
  options.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  auto state = app::AppState::new_memory(core::agents::Did(std::string(kServiceAgent)), options);
  const std::string file = core::hash::sha256(kAliceToken).str() + " " + std::string(kAlice) + "\n" +
                           "# a comment\n" + core::hash::sha256(kPlainToken).str() + "\n";
  auto tokens = gate::TokenSet::parse(file);
  if (!tokens) throw std::runtime_error(tokens.error());
  state.method_gate =
      std::make_shared<const gate::MethodGate>(mode, std::make_shared<const gate::TokenSet>(std::move(*tokens)));
  return state;
}

struct ServiceFixture {
  explicit ServiceFixture(gate::EnforcementMode mode = gate::EnforcementMode::Permissive, CorsPolicy cors = {},
                          ServerOptions options = TestServer::short_timeouts())
      : state(make_state(mode)), server(create_router(state, std::move(cors)), options) {}

  app::AppState state;
  TestServer server;
};

}  // namespace corvane::service::http::testing

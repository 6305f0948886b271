#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane-core/agents/did.hpp"
#include "corvane-core/braid/context.hpp"
#include "corvane-core/identity/env_lookup.hpp"
#include "corvane-core/identity/self_knowledge.hpp"
#include "corvane-compression/compression_engine.hpp"
#include "corvane-factory/braid_factory.hpp"
#include "corvane-query/query_engine.hpp"
#include "corvane-service/backend/braid_backend.hpp"
#include "corvane-service/gate/method_gate.hpp"
#include "corvane-service/net/shutdown_watch.hpp"

namespace corvane::service::app {

// What start-up knows beyond the constructors' arguments.
struct AppOptions {
  // Where environment variables are read (the process environment unless a
  // test hands in a table). Read only while the state is built.
  core::identity::EnvLookup env = core::identity::process_env();
  // Every listener the service starts (HTTP, newline TCP, typed RPC), by
  // name and IP; the gate's default mode depends on whether they are all
  // loopback.
  std::vector<gate::GatedListener> gated_listeners;
};

// The one record through which every front end reaches the store, the
// engines and the service's settings. Built once at start-up and copied into
// every listener; copies share the store, the engines, the gate and the
// shutdown watch. Nothing in it changes after construction but the watch's
// flag, which is thread-safe, so it is read from any thread without a lock. Everything taken from the environment is a snapshot of
// the moment of construction.
struct AppState {
  // Constant after construction.
  std::shared_ptr<const backend::BraidBackend> store;
  std::shared_ptr<const query::QueryEngine> query_engine;  // over the same store, depth 10
  std::shared_ptr<const factory::BraidFactory> factory;  // stamps braid_context on every braid
  std::shared_ptr<const compression::CompressionEngine> compression_engine;  // over the same factory
  core::braid::BraidContext braid_context;  // read from the environment at construction
  std::shared_ptr<const core::identity::SelfKnowledge> self_knowledge;  // with_self_knowledge only
  std::string backend_name;                // "memory", "oskel" or "unknown"
  std::shared_ptr<const gate::MethodGate> method_gate;
  bool tcp_enabled = false;                // CORVANE_PORT is set (also empty)
  bool qorth_required = false;             // the family's secure handshake is never required
  std::filesystem::path socket_dir;
  std::optional<std::string> discovery_address;  // DISCOVERY_ADDRESS
  std::size_t rpc_max_concurrent = 10;     // RPC_MAX_CONCURRENT_REQUESTS
  std::string vocab_uri;                   // TSMK_VOCAB_URI or the default
  std::string base_uri;                    // TSMK_BASE_URI or the default
  // Fired once when the service begins to stop: a call that stores many
  // braids stops between two of them, and the typed connections close.
  net::ShutdownWatch shutdown;

  // Start-up's constructor: the opened backend, the service's agent identity,
  // its self-knowledge and the backend's name ("memory" or "oskel").
  [[nodiscard]] static AppState with_self_knowledge(std::shared_ptr<const backend::BraidBackend> store,
                                                    core::agents::Did agent, core::identity::SelfKnowledge self,
                                                    std::string backend_name, const AppOptions& options = {});
  // Backend name "unknown", no self-knowledge.
  [[nodiscard]] static AppState with_store(std::shared_ptr<const backend::BraidBackend> store,
                                           core::agents::Did agent, const AppOptions& options = {});
  // A new, empty in-memory store; backend name "memory"; tcp_enabled false
  // and no discovery address whatever the environment holds.
  [[nodiscard]] static AppState new_memory(core::agents::Did agent, const AppOptions& options = {});

  // A copy sharing the store, the engines, the self-knowledge, the gate
  // and the shutdown watch.
  [[nodiscard]] AppState clone() const { return *this; }
};

}  // namespace corvane::service::app

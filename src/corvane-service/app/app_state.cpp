/*
 * Assembles an AppState from a store, an agent identity and the environment. The public
 * constructors differ just in what they hand to build(): self-knowledge or none, the backend's
 * name, and whether the transport variables are read. Within build() the order matters, since
 * later parts are made from earlier ones: the query engine from s.store, the factory from the
 * braid context, the compression engine from the factory.
 */
#include "corvane-service/app/app_state.hpp"

#include "corvane-service/app/env_snapshot.hpp"

namespace corvane::service::app {

using core::identity::lookup_utf8;

namespace {

// The common order of every constructor; `read_transport_env` is false for
// the in-memory constructor, which leaves tcp_enabled and the discovery
// address unset.
AppState build(std::shared_ptr<const backend::BraidBackend> store, core::agents::Did agent,
               std::shared_ptr<const core::identity::SelfKnowledge> self, std::string backend_name,
               const AppOptions& options, bool read_transport_env) {
  const auto& env = options.env;
  AppState s;
  s.store = std::move(store);
  s.braid_context = snapshot_braid_context(env);
  // One branch runs, so agent is moved from once.
  auto made = self ? factory::BraidFactory::from_self_knowledge(std::move(agent), *self)
                   : factory::BraidFactory(std::move(agent));
  s.factory = std::make_shared<const factory::BraidFactory>(std::move(made).with_context(s.braid_context));
  // Reads s.store, not the parameter, which the move above has emptied.
  s.query_engine = std::make_shared<const query::QueryEngine>(
      query::QueryEngine(s.store->store()).with_tsmk_vocab(core::braid::tsmk_vocab_uri(env)));
  auto compression = compression::CompressionEngine(s.factory);
  // The name is taken while self still points at it: the move into s.self_knowledge below leaves
  // self null.
  if (self) compression = std::move(compression).with_source(self->name);
  s.compression_engine = std::make_shared<const compression::CompressionEngine>(std::move(compression));
  s.self_knowledge = std::move(self);
  s.backend_name = std::move(backend_name);
  s.method_gate = std::make_shared<const gate::MethodGate>(gate::MethodGate::from_env(env, options.gated_listeners));
  // Presence alone counts; the value is not parsed here, so CORVANE_PORT=abc also gives true.
  if (read_transport_env) s.tcp_enabled = lookup_utf8(env, "CORVANE_PORT").has_value();
  s.socket_dir = snapshot_socket_dir(env);
  if (read_transport_env) s.discovery_address = lookup_utf8(env, "DISCOVERY_ADDRESS");
  s.rpc_max_concurrent = snapshot_rpc_max_concurrent(env);
  s.vocab_uri = core::braid::tsmk_vocab_uri(env);
  s.base_uri = core::braid::tsmk_base_uri(env);
  return s;
}

}  // namespace

AppState AppState::with_self_knowledge(std::shared_ptr<const backend::BraidBackend> store, core::agents::Did agent,
                                       core::identity::SelfKnowledge self, std::string backend_name,
                                       const AppOptions& options) {
  return build(std::move(store), std::move(agent),
               std::make_shared<const core::identity::SelfKnowledge>(std::move(self)), std::move(backend_name),
               options, true);
}

AppState AppState::with_store(std::shared_ptr<const backend::BraidBackend> store, core::agents::Did agent,
                              const AppOptions& options) {
  // The null self-knowledge leaves the factory with the agent alone and the compression engine
  // without a source.
  return build(std::move(store), std::move(agent), nullptr, "unknown", options, true);
}

AppState AppState::new_memory(core::agents::Did agent, const AppOptions& options) {
  return build(std::make_shared<const backend::BraidBackend>(backend::BraidBackend::memory()), std::move(agent),
               nullptr, "memory", options, false);
}

}  // namespace corvane::service::app

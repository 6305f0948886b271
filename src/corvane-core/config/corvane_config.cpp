/*
 * Builds configurations from their three sources: a TOML document, the environment and chained
 * builder steps. A document is first parsed into a table, then read into the record by the codecs,
 * and faults of both stages come back as one fault type. Overrides change a finished value in
 * place, so they win over whatever was there when they run.
 */
#include "corvane-core/config/corvane_config.hpp"

#include "corvane-core/config/capability_toml.hpp"
#include "corvane-core/config/storage_backend_toml.hpp"
#include "corvane-core/config/toml_reader.hpp"

namespace corvane::core::config {

using identity::Capability;

std::string default_name() { return "Corvane"; }

std::vector<Capability> default_required_capabilities() {
  return {Capability(Capability::Kind::Signing), Capability(Capability::Kind::Anchoring),
          Capability(Capability::Kind::SessionEvents)};
}

std::vector<Capability> default_offered_capabilities() {
  return {Capability::custom("attribution"), Capability::custom("provenance")};
}

tl::expected<CorvaneConfig, ReadFault> CorvaneConfig::from_toml(std::string_view document) {
  toml::table root;
  try {
    root = toml::parse(document);
  } catch (const toml::parse_error& e) {
    ReadFault f;
    f.message = std::string(e.description());
    const auto& src = e.source();
    if (src.begin.line > 0) f.place = TextPlace{src.begin.line, src.begin.column, src.end.line, src.end.column};
    return tl::unexpected(std::move(f));
  }
  // The key path starts empty at the document's root and is handed down to the codecs by
  // reference.
  toml_read::KeyPath at;
  return toml_read::TomlCodec<CorvaneConfig>::read(root, at);
}

CorvaneConfig CorvaneConfig::from_env() { return from_env(identity::process_env()); }

CorvaneConfig CorvaneConfig::from_env(const identity::EnvLookup& env) {
  CorvaneConfig config;
  // Starts from a default value, so settings without a variable keep their defaults.
  config.apply_env_overrides(env);
  return config;
}

void CorvaneConfig::apply_env_overrides(const identity::EnvLookup& env) {
  // An unset variable leaves the field alone, while an empty one still overwrites it.
  if (auto v = identity::lookup_utf8(env, "CORVANE_NAME")) name = std::move(*v);
  if (auto v = identity::lookup_utf8(env, "CORVANE_RPC_LISTEN")) network.rpc_listen = std::move(*v);
  if (auto v = identity::lookup_utf8(env, "CORVANE_REST_LISTEN")) network.rest_listen = std::move(*v);
  if (auto v = identity::lookup_utf8(env, "CORVANE_DISCOVERY_BOOTSTRAP")) {
    network.discovery_bootstrap = std::move(*v);
  }
}

CorvaneConfigBuilder CorvaneConfig::builder() { return CorvaneConfigBuilder(); }

CorvaneConfigBuilder CorvaneConfigBuilder::storage_backend(StorageBackend backend) && {
  config_.storage.backend = std::move(backend);
  // Inside the method *this is an lvalue, so without the move the whole configuration would be
  // copied at each step.
  return std::move(*this);
}

CorvaneConfigBuilder CorvaneConfigBuilder::offer_capability(Capability capability) && {
  // Nothing looks for duplicates: offering the same capability twice lists it twice.
  config_.network.offered_capabilities.push_back(std::move(capability));
  return std::move(*this);
}

CorvaneConfigBuilder CorvaneConfigBuilder::require_capability(Capability capability) && {
  config_.network.required_capabilities.push_back(std::move(capability));
  return std::move(*this);
}

}  // namespace corvane::core::config

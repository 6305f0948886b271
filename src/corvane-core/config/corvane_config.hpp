#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "corvane-core/config/attribution_config.hpp"
#include "corvane-core/config/compression_config.hpp"
#include "corvane-core/config/config_error.hpp"
#include "corvane-core/config/listener_config.hpp"
#include "corvane-core/config/network_config.hpp"
#include "corvane-core/config/query_config.hpp"
#include "corvane-core/config/read_fault.hpp"
#include "corvane-core/config/storage_config.hpp"
#include "corvane-core/encoding/record.hpp"
#include "corvane-core/identity/env_lookup.hpp"

namespace corvane::core::config {

class CorvaneConfigBuilder;

// "Corvane": the name of an instance whose configuration gives none.
[[nodiscard]] std::string default_name();

// The settings of one embedded instance, gathered from a TOML file and the
// environment. A plain value: its holder owns it, nothing keeps a copy.
// CorvaneConfig{} holds every default and reads nothing.
struct CorvaneConfig {
  std::string name = default_name();
  std::optional<std::string> instance_id;
  NetworkConfig network;
  StorageConfig storage;
  CompressionConfig compression;
  QueryConfig query;
  AttributionConfig attribution;
  ListenerConfig listener;

  // Finds the configuration file, reads it and applies the environment
  // overrides. The candidates, first existing regular file (links
  // followed) wins, later ones are not looked at:
  //   1. $CORVANE_CONFIG
  //   2. $XDG_CONFIG_HOME/corvane/config.toml
  //   3. $HOME/.config/corvane/config.toml
  // Without one, the defaults. A variable that is unset or not UTF-8 gives
  // no candidate. Fails with Io when the chosen file cannot be read as UTF-8
  // text and with Parse when it is not a valid configuration document.
  [[nodiscard]] static tl::expected<CorvaneConfig, ConfigError> load();
  // The same, reading the variables through `env` (tests hand in a table).
  [[nodiscard]] static tl::expected<CorvaneConfig, ConfigError> load(const identity::EnvLookup& env);

  // The defaults with the environment overrides applied; reads no file.
  [[nodiscard]] static CorvaneConfig from_env();
  [[nodiscard]] static CorvaneConfig from_env(const identity::EnvLookup& env);

  // Reads one file (the loader's step once a candidate is chosen), without
  // the overrides: Io for a file that cannot be read as UTF-8 text (a
  // directory, a dangling link, refused access), Parse with "{path}: {fault}"
  // for a document that is not a valid configuration.
  [[nodiscard]] static tl::expected<CorvaneConfig, ConfigError> read_file(const std::filesystem::path& path);

  // Reads one TOML document into the record by the file's reading rules.
  [[nodiscard]] static tl::expected<CorvaneConfig, ReadFault> from_toml(std::string_view document);

  // CORVANE_NAME, CORVANE_RPC_LISTEN, CORVANE_REST_LISTEN and
  // CORVANE_DISCOVERY_BOOTSTRAP, when set and UTF-8, replace `name`,
  // `network.rpc_listen`, `network.rest_listen` and
  // `network.discovery_bootstrap` with their values as given (the empty
  // text too).
  void apply_env_overrides(const identity::EnvLookup& env);

  [[nodiscard]] static CorvaneConfigBuilder builder();

  friend bool operator==(const CorvaneConfig&, const CorvaneConfig&) = default;
};

// Builds a configuration from the defaults. Each step consumes the builder
// and hands it back, so calls chain:
//   auto config = CorvaneConfig::builder().storage_backend(StorageBackend::custom("x"))
//                     .offer_capability(Capability(Capability::Kind::Compute)).build();
class CorvaneConfigBuilder {
 public:
  CorvaneConfigBuilder() = default;

  // Replaces the [storage] section's backend; its other fields stay.
  [[nodiscard]] CorvaneConfigBuilder storage_backend(StorageBackend backend) &&;
  // Appends to the offered (required) capabilities, after those already
  // there (the defaults, to begin with).
  [[nodiscard]] CorvaneConfigBuilder offer_capability(identity::Capability capability) &&;
  [[nodiscard]] CorvaneConfigBuilder require_capability(identity::Capability capability) &&;

  [[nodiscard]] const CorvaneConfig& config() const noexcept { return config_; }
  [[nodiscard]] CorvaneConfig build() && { return std::move(config_); }

 private:
  CorvaneConfig config_;
};

}  // namespace corvane::core::config

template <>
struct corvane::core::encoding::Record<corvane::core::config::CorvaneConfig> {
  using C = corvane::core::config::CorvaneConfig;
  static constexpr std::string_view name = "CorvaneConfig";
  static constexpr auto fields = std::make_tuple(
      field("name", &C::name), field("instance_id", &C::instance_id), field("network", &C::network),
      field("storage", &C::storage), field("compression", &C::compression), field("query", &C::query),
      field("attribution", &C::attribution), field("listener", &C::listener));
};

#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "corvane-core/identity/capability.hpp"
#include "corvane-core/identity/env_lookup.hpp"

namespace corvane::core::identity {

// A port variable that is set but does not hold a port.
struct BootstrapEnvError {
  std::string variable;  // e.g. "RPC_PORT"
  std::string value;     // exactly as read

  // "{variable} must be a valid port number (0-65535), got: {value}".
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const BootstrapEnvError&, const BootstrapEnvError&) = default;
};

// What the running service knows of itself as one ambrel of the family. It is
// read once from the environment at start-up and only read afterwards, so it
// can be shared between threads without a lock.
struct SelfKnowledge {
  using Clock = std::chrono::system_clock;

  std::string name;                       // AMBREL_NAME, default "corvane"
  std::string instance_id;                // AMBREL_INSTANCE_ID, default a new version-4 UUID
  std::vector<Capability> capabilities;   // AMBREL_CAPABILITIES, in order, duplicates kept
  Clock::time_point started_at;           // when the record was built
  std::uint16_t rpc_port = 0;             // RPC_PORT; 0 stands for no port
  std::uint16_t rest_port = 0;            // REST_PORT; 0 stands for no port

  // Reads the record through `lookup`. Unset variables (and values that are
  // not valid UTF-8) take their defaults; the only failure is a port variable
  // that is set but not a port. RPC_PORT is read before REST_PORT, so when
  // both are bad the error names RPC_PORT.
  [[nodiscard]] static tl::expected<SelfKnowledge, BootstrapEnvError> from_reader(const EnvLookup& lookup);
  // The same over the process environment.
  [[nodiscard]] static tl::expected<SelfKnowledge, BootstrapEnvError> from_env();
  // Name "corvane", a new instance identifier, no capabilities, started now,
  // no ports. Reads no variable.
  [[nodiscard]] static SelfKnowledge defaults();

  // One port variable: 0 when unset; otherwise the whole value must be a
  // decimal number from 0 to 65535, optionally after one "+" (leading zeros
  // allowed).
  [[nodiscard]] static tl::expected<std::uint16_t, BootstrapEnvError> parse_port_from(const EnvLookup& lookup,
                                                                                      std::string_view variable);

  // Whether the record lists `capability`.
  [[nodiscard]] bool offers(const Capability& capability) const;

  // Time since started_at; zero when the clock now reads earlier.
  [[nodiscard]] Clock::duration uptime() const { return uptime_at(Clock::now()); }
  [[nodiscard]] Clock::duration uptime_at(Clock::time_point now) const;
};

}  // namespace corvane::core::identity

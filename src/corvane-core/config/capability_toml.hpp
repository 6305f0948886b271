#pragma once

// The configuration-file form of a capability, for the record readers of
// toml_reader.hpp. Brings in the TOML reader.

#include "corvane-core/config/toml_reader.hpp"
#include "corvane-core/identity/capability.hpp"

namespace corvane::core::config::toml_read {

// "signing", "anchoring", "session_events", "discovery", "compute", or a
// one-entry table: one of those names over an empty table (or array), or
// "custom" over the capability's name. Names compare exactly.
template <>
struct TomlCodec<identity::Capability> {
  static Read<identity::Capability> read(const toml::node& v, KeyPath& at);
};

}  // namespace corvane::core::config::toml_read

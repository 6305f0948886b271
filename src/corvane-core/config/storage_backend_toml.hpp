#pragma once

// The configuration-file form of the storage backend, for the record readers
// of toml_reader.hpp. Brings in the TOML reader.

#include "corvane-core/config/storage_backend.hpp"
#include "corvane-core/config/toml_reader.hpp"

namespace corvane::core::config::toml_read {

// "memory", "oskel", "brakka", or a one-entry table: one of those over an
// empty table (or array), or "custom" over the backend's name.
template <>
struct TomlCodec<StorageBackend> {
  static Read<StorageBackend> read(const toml::node& v, KeyPath& at);
};

}  // namespace corvane::core::config::toml_read

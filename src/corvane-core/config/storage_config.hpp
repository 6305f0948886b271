#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "corvane-core/config/storage_backend.hpp"
#include "corvane-core/encoding/record.hpp"

namespace corvane::core::config {

// The [storage] section: which backend, and what a caller may need to open
// it. Held as read; nothing here opens a store.
struct StorageConfig {
  StorageBackend backend;
  std::optional<std::string> connection_string;
  std::optional<std::string> path;
  std::uint64_t cache_size = 10000;

  friend bool operator==(const StorageConfig&, const StorageConfig&) = default;
};

}  // namespace corvane::core::config

template <>
struct corvane::core::encoding::Record<corvane::core::config::StorageConfig> {
  using S = corvane::core::config::StorageConfig;
  static constexpr std::string_view name = "StorageConfig";
  static constexpr auto fields =
      std::make_tuple(field("backend", &S::backend), field("connection_string", &S::connection_string),
                      field("path", &S::path), field("cache_size", &S::cache_size));
};

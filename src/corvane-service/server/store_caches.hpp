#pragma once

// The persistent store's engine caches, sized by the memory budget rather
// than by the engine's defaults (a GiB between them, and the whole file
// mapped): what the engine keeps of the file's pages sits beside the budget.

#include <cstddef>

#include "corvane-store-oskel/oskel_store.hpp"

namespace corvane::service::server {

// The shares of the memory budget the engine may keep of the file's pages:
// its read cache, its write buffer, and the pages its reads keep mapped.
inline constexpr std::size_t kReadCacheShare = 16;
inline constexpr std::size_t kWriteBufferShare = 32;
inline constexpr std::size_t kMappedShare = 16;

// The store's settings under a budget of `budget_bytes`: its caches at their
// shares of it.
[[nodiscard]] inline store_oskel::OskelConfig budget_sized_caches(std::size_t budget_bytes) {
  store_oskel::OskelConfig caches;
  caches.read_cache_bytes = budget_bytes / kReadCacheShare;
  caches.write_buffer_bytes = budget_bytes / kWriteBufferShare;
  caches.mapped_bytes = budget_bytes / kMappedShare;
  return caches;
}

}  // namespace corvane::service::server

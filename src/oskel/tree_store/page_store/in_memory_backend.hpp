#pragma once

#include <shared_mutex>

#include "oskel/db/storage_backend.hpp"

namespace oskel::tree_store::page_store {

//! Keeps the bytes in a vector. Reads and writes must stay inside the current
//! length; only `set_len` changes it. `sync_data` does nothing.
class InMemoryBackend final : public db::StorageBackend {
 public:
  InMemoryBackend() = default;

  [[nodiscard]] std::string debug() const override;
  [[nodiscard]] tl::expected<std::uint64_t, IoError> len() const override;
  [[nodiscard]] tl::expected<std::vector<std::uint8_t>, IoError> read(std::uint64_t offset,
                                                                      std::size_t len) const override;
  [[nodiscard]] tl::expected<void, IoError> set_len(std::uint64_t len) override;
  [[nodiscard]] tl::expected<void, IoError> sync_data(bool eventual) override;
  [[nodiscard]] tl::expected<void, IoError> write(std::uint64_t offset, std::span<const std::uint8_t> data) override;

 private:
  mutable std::shared_mutex mutex_;
  std::vector<std::uint8_t> bytes_;  // guarded by mutex_
};

}  // namespace oskel::tree_store::page_store

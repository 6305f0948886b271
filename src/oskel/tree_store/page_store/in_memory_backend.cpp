/*
 * Serves a storage backend from one byte vector: reads of bytes and length take the mutex shared,
 * writes and length changes take it exclusively, so a reader cannot see half of a write. Access
 * outside the current length fails without touching the bytes. A new backend is empty, so set_len
 * has to run before the first non-empty write.
 */
#include "oskel/tree_store/page_store/in_memory_backend.hpp"

#include <algorithm>
#include <mutex>

namespace oskel::tree_store::page_store {
namespace {

// Compares len with the room left instead of adding offset + len, which could wrap. With size 100,
// offset 100 and len 0 pass, while offset 90 and len 11 do not.
bool in_range(std::uint64_t offset, std::uint64_t len, std::uint64_t size) {
  return offset <= size && len <= size - offset;
}

IoError out_of_range() { return IoError::of(IoError::Kind::InvalidInput, "Index out-of-range."); }

}  // namespace

std::string InMemoryBackend::debug() const { return "InMemoryBackend"; }

tl::expected<std::uint64_t, IoError> InMemoryBackend::len() const {
  std::shared_lock lock(mutex_);
  return bytes_.size();
}

tl::expected<std::vector<std::uint8_t>, IoError> InMemoryBackend::read(std::uint64_t offset, std::size_t len) const {
  std::shared_lock lock(mutex_);
  if (!in_range(offset, len, bytes_.size())) return tl::unexpected(out_of_range());
  const auto first = bytes_.begin() + static_cast<std::ptrdiff_t>(offset);
  return std::vector<std::uint8_t>(first, first + static_cast<std::ptrdiff_t>(len));
}

tl::expected<void, IoError> InMemoryBackend::set_len(std::uint64_t len) {
  std::unique_lock lock(mutex_);
  bytes_.resize(len, 0);
  return {};
}

tl::expected<void, IoError> InMemoryBackend::sync_data(bool /*eventual*/) { return {}; }

tl::expected<void, IoError> InMemoryBackend::write(std::uint64_t offset, std::span<const std::uint8_t> data) {
  std::unique_lock lock(mutex_);
  if (!in_range(offset, data.size(), bytes_.size())) return tl::unexpected(out_of_range());
  std::copy(data.begin(), data.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(offset));
  return {};
}

}  // namespace oskel::tree_store::page_store

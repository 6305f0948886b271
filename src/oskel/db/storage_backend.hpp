#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "oskel/error.hpp"

namespace oskel::db {

//! The byte store under the engine: a flat array of bytes that can be
//! measured, read and written at an offset, resized and made durable.
//!
//! Thread safety: implementations must accept concurrent calls; the page
//! cache reads on cache misses from many threads without a lock of its own.
class StorageBackend {
 public:
  virtual ~StorageBackend() = default;

  //! A diagnostic text form.
  [[nodiscard]] virtual std::string debug() const = 0;
  [[nodiscard]] virtual tl::expected<std::uint64_t, IoError> len() const = 0;
  //! Exactly `len` bytes at `offset`, or an error.
  [[nodiscard]] virtual tl::expected<std::vector<std::uint8_t>, IoError> read(std::uint64_t offset,
                                                                              std::size_t len) const = 0;
  //! Grows (new bytes read as zero) or truncates.
  [[nodiscard]] virtual tl::expected<void, IoError> set_len(std::uint64_t len) = 0;
  //! Makes every completed write durable; `eventual` allows a sync that
  //! completes later.
  [[nodiscard]] virtual tl::expected<void, IoError> sync_data(bool eventual) = 0;
  //! Writes all of `data` at `offset`.
  [[nodiscard]] virtual tl::expected<void, IoError> write(std::uint64_t offset, std::span<const std::uint8_t> data) = 0;
};

}  // namespace oskel::db

#pragma once

#include <memory>

#include "oskel/db/storage_backend.hpp"

namespace oskel::tree_store::page_store {

//! Stores the bytes in one file and holds an exclusive whole-file lock for
//! its whole life, so a second open of the same file fails at once, from
//! another process or from this one.
//!
//! No lock of its own: positional reads and writes carry their offsets.
class FileBackend final : public db::StorageBackend {
 public:
  //! Takes ownership of `fd` (open for reading and writing) and locks the
  //! file. A lock held elsewhere gives `DatabaseAlreadyOpen`; `fd` is closed
  //! on any failure.
  [[nodiscard]] static tl::expected<std::unique_ptr<FileBackend>, DatabaseError> create(int fd);
  ~FileBackend() override;
  FileBackend(const FileBackend&) = delete;
  FileBackend& operator=(const FileBackend&) = delete;

  [[nodiscard]] std::string debug() const override;
  [[nodiscard]] tl::expected<std::uint64_t, IoError> len() const override;
  [[nodiscard]] tl::expected<std::vector<std::uint8_t>, IoError> read(std::uint64_t offset,
                                                                      std::size_t len) const override;
  [[nodiscard]] tl::expected<void, IoError> set_len(std::uint64_t len) override;
  [[nodiscard]] tl::expected<void, IoError> sync_data(bool eventual) override;
  [[nodiscard]] tl::expected<void, IoError> write(std::uint64_t offset, std::span<const std::uint8_t> data) override;

 private:
  explicit FileBackend(int fd) : fd_(fd) {}

  int fd_;  // constant after construction
};

}  // namespace oskel::tree_store::page_store

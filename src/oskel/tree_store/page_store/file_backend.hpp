#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "oskel/db/storage_backend.hpp"
#include "oskel/tree_store/page_store/stripe_lock.hpp"

namespace oskel::tree_store::page_store {

//! Stores the bytes in one file and holds an exclusive whole-file lock for
//! its whole life, so a second open of the same file fails at once, from
//! another process or from this one.
//!
//! Reads are copied out of a read-only shared mapping of the file, which
//! spares a system call per read, or (`mapped`) handed out in place; writes, length changes and syncs go
//! through the descriptor as before, so the file's bytes and their
//! durability are the descriptor's alone. Where no mapping can be made the
//! reads use `pread`.
//!
//! Positional reads and writes carry their offsets. The mapping lock only
//! keeps a copying read off the bytes that a shrinking `set_len` takes away.
//! A mapping is never unmapped before the backend goes, so an address that
//! `mapped` handed out stays valid across growth and remapping.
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
  //! Writes `parts` one after another from `offset` on, like a `write` of
  //! their concatenation, in as few system calls as the kernel allows.
  [[nodiscard]] tl::expected<void, IoError> write_gathered(std::uint64_t offset,
                                                           std::span<const std::span<const std::uint8_t>> parts);
  //! Fills all of `out` with the bytes at `offset`, like `read` without
  //! making a buffer.
  [[nodiscard]] tl::expected<void, IoError> read_into(std::uint64_t offset, std::span<std::uint8_t> out) const;
  //! Where the `len` bytes at `offset` are mapped, or nullptr when they lie
  //! outside the mapping or the file. The address stays mapped until the
  //! backend goes, whatever the file's length does later: the caller must
  //! know that no shrink takes the bytes away while it reads them (the page
  //! store shrinks no file while a read transaction reads from the mapping).
  [[nodiscard]] const std::uint8_t* mapped(std::uint64_t offset, std::size_t len) const {
    const std::uint64_t end = offset + len;
    const Mapping* m = mapping_.load(std::memory_order_acquire);
    if (m == nullptr || end < offset || end > m->len || end > file_len_.load(std::memory_order_acquire)) return nullptr;
    return m->base + offset;
  }

 private:
  struct Mapping {
    const std::uint8_t* base;
    std::uint64_t len;
  };
  static constexpr std::size_t MAP_LOCKS = 16;

  explicit FileBackend(int fd);
  [[nodiscard]] tl::expected<void, IoError> pread_into(std::uint64_t offset, std::span<std::uint8_t> out) const;
  //! Makes the mapping cover at least `len` bytes. REQUIRES: map_mutex_ held.
  void map_at_least(std::uint64_t len);
  //! Raises `file_len_` to at least `end`.
  void note_end(std::uint64_t end);

  int fd_;  // constant after construction
  //! The file's length as this handle made it; reads from the mapping stay
  //! below it. Only this handle changes the file (it holds the lock).
  std::atomic<std::uint64_t> file_len_{0};
  //! The newest mapping; older, shorter ones stay mapped until the handle
  //! goes, so a reader that loaded one never sees it unmapped.
  std::atomic<const Mapping*> mapping_{nullptr};
  std::mutex map_mutex_;                            // guards mappings_, serialises remapping
  std::vector<std::unique_ptr<Mapping>> mappings_;  // guarded by map_mutex_
  //! A read from the mapping holds one of these shared (picked by offset);
  //! shrinking the file holds all of them, so no read touches a page that
  //! the truncation removes.
  struct alignas(64) MapLock {
    StripeLock lock;
  };
  mutable std::array<MapLock, MAP_LOCKS> map_locks_;
};

}  // namespace oskel::tree_store::page_store

#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "oskel/db/storage_backend.hpp"
#include "oskel/tree_store/page_store/stripe_lock.hpp"

namespace oskel::tree_store::page_store {

//! Stores the bytes in one file and holds an exclusive whole-file lock for
//! its whole life, so a second open of the same file fails, from another
//! process (after a bounded wait, when the opener asks for one) or at once
//! from this one.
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
//!
//! What the mapping keeps resident. A page read through the mapping stays
//! mapped into the process (and counted in its resident memory) until it
//! is let go, and one touch maps more than its page: the kernel maps the
//! neighbouring pages it already holds, up to the whole span of address
//! space that one page table covers (2 MiB with 4 KiB pages), never beyond
//! it. So reads go through the mapping only in the spans admitted to it, at
//! most the bound (`create`'s `mapped_bytes`, in whole spans, at least
//! one); a span is admitted when first read while there is room. Reads
//! elsewhere use `pread`, and `mapped` answers nothing there. Once reads
//! with `pread` add up to eight times the bound, the admitted set no longer
//! fits what is read: every page of every mapping is let go with
//! `madvise(MADV_DONTNEED)` and spans are admitted afresh. On a shared file
//! mapping that only removes the process's page-table entries: the bytes
//! stay the file's (in the kernel's page cache or on disk), and the next
//! touch of an address maps the same page again, so a reader that holds an
//! address from `mapped` keeps seeing the same bytes across a drop and
//! only pays a page fault. A drop never changes the file's length, and it
//! runs under the remap mutex, so never beside a shrink or a remap. What a
//! drop leaves mapped outside the admitted spans: the pages readers hold
//! across it and the span each copying read is in at the time, all let go
//! by the next drop.
//!
//! The kernel's cache of the file. The kernel may cache a file in blocks of
//! many pages: its read-ahead or one write of many pages makes such a
//! block, and a later write of one page in it dirties (and is counted as,
//! and may write back) the whole block: in a copy-on-write file, where a
//! commit rewrites a few scattered pages, that was 0.2 MB for each 4 KiB
//! page written. So every block the backend brings into the cache is one
//! page: each write system call covers at most one system page, and the
//! kernel reads nothing ahead (the descriptor and every mapping are advised
//! random access). The backend asks for what is around a read itself
//! (POSIX_FADV_WILLNEED, which the kernel reads as blocks of one page): a
//! read through the descriptor that misses the cache (a read of only what
//! the cache holds, RWF_NOWAIT, is refused) the READ_AROUND_BYTES around
//! it, a span admitted to the mapping the whole span, and a walk of the
//! whole file the file (`read_ahead_whole_file`). The cache is the
//! system's, shared, and outlives the process: the backend never lets go
//! of what it holds, so a restart finds what the last run read. Blocks of
//! many pages another program made there (a copy of the file, a read with
//! read-ahead) stay until the kernel lets them go.
class FileBackend final : public db::StorageBackend {
 public:
  //! No bound on what reads keep mapped.
  static constexpr std::size_t UNBOUNDED = SIZE_MAX;
  //! The span of address space one page table maps: no page fault maps
  //! pages outside the span of the address it faulted on.
  static constexpr unsigned SPAN_SHIFT = 21;
  static constexpr std::uint64_t SPAN_BYTES = std::uint64_t{1} << SPAN_SHIFT;

  //! The window, aligned to its size, that a read through the descriptor
  //! which misses the kernel's cache asks for around what it reads.
  static constexpr std::uint64_t READ_AROUND_BYTES = std::uint64_t{128} << 10;
  //! The pieces in which `read_ahead_whole_file` reads the file.
  static constexpr std::uint64_t WALK_PIECE_BYTES = std::uint64_t{1} << 20;

  //! How long a lock held by another process is waited for between tries.
  static constexpr std::chrono::milliseconds LOCK_RETRY_PAUSE{5};

  //! Takes ownership of `fd` (open for reading and writing) and locks the
  //! file. A lock held elsewhere gives `DatabaseAlreadyOpen`; `fd` is closed
  //! on any failure. Reads keep at most about `mapped_bytes` of the file
  //! mapped into the process (see the class comment).
  //!
  //! A lock that another process holds is tried again, in pauses of
  //! LOCK_RETRY_PAUSE, until `wait_until` (by default not at all): a process
  //! that was killed keeps its locks for a while after it is told to end,
  //! until the kernel has closed its files. A lock held by a backend of this
  //! process fails at once, as waiting cannot help it.
  [[nodiscard]] static tl::expected<std::unique_ptr<FileBackend>, DatabaseError> create(
      int fd, std::size_t mapped_bytes = UNBOUNDED, std::chrono::steady_clock::time_point wait_until = {});
  ~FileBackend() override;
  FileBackend(const FileBackend&) = delete;
  FileBackend& operator=(const FileBackend&) = delete;

  [[nodiscard]] std::string debug() const override;
  [[nodiscard]] tl::expected<std::uint64_t, IoError> len() const override;
  [[nodiscard]] tl::expected<std::vector<std::uint8_t>, IoError> read(std::uint64_t offset,
                                                                      std::size_t len) const override;
  [[nodiscard]] tl::expected<void, IoError> set_len(std::uint64_t len) override;
  [[nodiscard]] tl::expected<void, IoError> sync_data(bool eventual) override;
  //! Writes `data` at `offset` one system page at a time (see the class
  //! comment on the cache).
  [[nodiscard]] tl::expected<void, IoError> write(std::uint64_t offset, std::span<const std::uint8_t> data) override;
  //! Fills all of `out` with the bytes at `offset`, like `read` without
  //! making a buffer.
  [[nodiscard]] tl::expected<void, IoError> read_into(std::uint64_t offset, std::span<std::uint8_t> out) const;
  //! Where the `len` bytes at `offset` are mapped, or nullptr when they lie
  //! outside the mapping or the file, or where the mapping has no room for
  //! them (`read_into` reads them then). The address stays mapped until the
  //! backend goes, whatever the file's length does later: the caller must
  //! know that no shrink takes the bytes away while it reads them (the page
  //! store shrinks no file while a read transaction reads from the mapping).
  [[nodiscard]] const std::uint8_t* mapped(std::uint64_t offset, std::size_t len) const {
    const std::uint64_t end = offset + len;
    const Mapping* m = mapping_.load(std::memory_order_acquire);
    if (m == nullptr || end < offset || end > m->len || end > file_len_.load(std::memory_order_acquire)) return nullptr;
    if (!admitted(*m, offset, len)) return nullptr;
    return m->base + offset;
  }
  //! Asks the kernel for the whole file ahead of a walk over all of its
  //! pages (the repair after a crash, the integrity check), which goes in
  //! the order of the file's trees and would otherwise read each page it
  //! misses from the disk on its own: front to back, in pieces of
  //! WALK_PIECE_BYTES, without waiting for them (the walk waits for a page
  //! still on its way when it reaches it). Each page brought in is a block
  //! of its own (see the class comment); pages already cached are not read
  //! again. Advice to the kernel: a refusal changes only the speed.
  void read_ahead_whole_file() const;
  //! How many times the mapped pages were let go.
  [[nodiscard]] std::uint64_t drops() const { return drops_.load(std::memory_order_relaxed); }

 private:
  struct Mapping {
    const std::uint8_t* base;
    std::uint64_t len;
    //! The first span the mapping overlaps, counted from address 0.
    std::uintptr_t first_span;
    //! One bit per span the mapping overlaps, from `first_span` on: set
    //! while the span is admitted.
    std::unique_ptr<std::atomic<std::uint64_t>[]> touched;
    std::size_t touched_words;
  };
  static constexpr std::size_t MAP_LOCKS = 16;

  FileBackend(int fd, std::size_t mapped_bytes);
  //! Whether the `len` bytes at `offset` in `m` may be read through the
  //! mapping: each of their spans is admitted already, or is admitted now
  //! as there is room.
  [[nodiscard]] bool admitted(const Mapping& m, std::uint64_t offset, std::size_t len) const {
    if (span_limit_ == UNBOUNDED || len == 0) return true;
    const auto at = reinterpret_cast<std::uintptr_t>(m.base) + offset;
    const std::uintptr_t last = ((at + len - 1) >> SPAN_SHIFT) - m.first_span;
    for (std::uintptr_t span = (at >> SPAN_SHIFT) - m.first_span; span <= last; ++span) {
      const bool set = (m.touched[span / 64].load(std::memory_order_relaxed) & (std::uint64_t{1} << (span % 64))) != 0;
      if (!set && !admit(m, span)) return false;
    }
    return true;
  }
  //! Admits `span` of `m` when there is room, and asks the kernel for its
  //! pages (see the class comment); false when there is none and no other
  //! reader admitted it meanwhile.
  [[nodiscard]] bool admit(const Mapping& m, std::uintptr_t span) const;
  //! Counts `len` bytes read with `pread` for want of room in the mapping,
  //! and drops the mapped pages once they add up to eight times the bound.
  //! REQUIRES: no map lock held by the caller.
  void note_unmapped_read(std::size_t len) const;
  //! Lets go of every mapped page and of every admission. Waits for a
  //! remap, a length change or another drop.
  //! REQUIRES: no map lock held by the caller.
  void drop_mapped_pages() const;
  [[nodiscard]] tl::expected<void, IoError> pread_into(std::uint64_t offset, std::span<std::uint8_t> out) const;
  //! Asks the kernel to bring the `len` bytes at `offset` into its cache,
  //! as single-page blocks, without waiting for them.
  void read_around(std::uint64_t offset, std::uint64_t len) const;
  //! Makes the mapping cover at least `len` bytes. REQUIRES: map_mutex_ held.
  void map_at_least(std::uint64_t len);
  //! Raises `file_len_` to at least `end`.
  void note_end(std::uint64_t end);

  int fd_;  // constant after construction
  //! The file's device and inode, as this process's table of locked files
  //! knows it; absent when it could not be read. Constant after construction.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> id_;
  //! The most spans admitted at once, or UNBOUNDED. Constant after
  //! construction.
  const std::size_t span_limit_;
  //! The bytes read with `pread` for want of room that call for a drop:
  //! eight times the bound. Constant after construction.
  const std::uint64_t drop_after_;
  //! The spans admitted: the bits set in the mappings' `touched`, and the
  //! ones about to be set.
  mutable std::atomic<std::size_t> admitted_spans_{0};
  //! The bytes read with `pread` for want of room since the last drop.
  mutable std::atomic<std::uint64_t> unmapped_reads_{0};
  //! The drops so far.
  mutable std::atomic<std::uint64_t> drops_{0};
  //! Set when a read of only what the kernel's cache holds was refused:
  //! reads then wait for the disk without asking for a window around.
  mutable std::atomic<bool> cached_only_refused_{false};
  //! The file's length as this handle made it; reads from the mapping stay
  //! below it. Only this handle changes the file (it holds the lock).
  std::atomic<std::uint64_t> file_len_{0};
  //! The newest mapping; older, shorter ones stay mapped until the handle
  //! goes, so a reader that loaded one never sees it unmapped.
  std::atomic<const Mapping*> mapping_{nullptr};
  mutable std::mutex map_mutex_;                    // guards mappings_, serialises remapping and drops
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

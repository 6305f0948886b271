#pragma once

// The page store: one per open database, shared by the database, every
// transaction and every tree through one reference-counted handle.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <tl/expected.hpp>

#include "oskel/db/storage_backend.hpp"
#include "oskel/error.hpp"
#include "oskel/ids.hpp"
#include "oskel/tree_store/btree_header.hpp"
#include "oskel/tree_store/page_store/allocator_state.hpp"
#include "oskel/tree_store/page_store/base.hpp"
#include "oskel/tree_store/page_store/cached_file.hpp"
#include "oskel/tree_store/page_store/header.hpp"
#include "oskel/tree_store/page_store/page_set.hpp"
#include "oskel/tree_store/page_store/page_tracker_policy.hpp"
#include "oskel/tree_store/page_store/region.hpp"

namespace oskel::tree_store::page_store {

//! Default region size: 4 GiB, reduced to page size × 2^20 at most.
inline constexpr std::uint64_t DEFAULT_REGION_SIZE = std::uint64_t{1} << 32;
inline constexpr std::uint64_t MIN_DESIRED_USABLE_BYTES = 1024 * 1024;

//! What a read transaction starts from: the latest commit (durable or not)
//! and the lease of its reads from the file mapping.
struct ReadSnapshotStart {
  TransactionId id = 0;
  std::optional<BtreeHeader> data_root;
  SnapshotLease lease;
};

//! Reads, writes, allocates and frees pages and commits them through the two
//! commit slots of the super-header.
//!
//! Locks: `state_mutex_` guards the header, the allocators and the pages
//! allocated since the last commit, so allocating or freeing a page takes
//! one lock of the store. Page reads take none: addresses come from values
//! fixed at open.
//!
//! Invariants:
//!  1. `page_size_`, `region_bytes_` and `region_header_bytes_` never change.
//!  2. The allocators cover exactly the regions of the in-memory header's
//!     layout; layout changes go with `Allocators::resize_to` under the lock.
//!  3. The in-memory layout may run ahead of the file's: growth reaches the
//!     file with the next commit's header.
class TransactionalMemory {
 public:
  //! Opens the store over `backend`. An empty backend is initialised when
  //! `allow_initialize` is set; a file left by a crash comes up needing repair.
  [[nodiscard]] static tl::expected<std::unique_ptr<TransactionalMemory>, DatabaseError> create(
      std::unique_ptr<db::StorageBackend> backend, bool allow_initialize, std::size_t page_size,
      std::optional<std::uint64_t> requested_region_size, std::size_t read_cache_bytes,
      std::size_t write_buffer_bytes, bool default_to_file_format_v3);
  //! Closing: unless a failure left the store needing repair, writes the
  //! allocator state (format 2), clears the recovery flag and syncs.
  ~TransactionalMemory();
  TransactionalMemory(const TransactionalMemory&) = delete;
  TransactionalMemory& operator=(const TransactionalMemory&) = delete;

  // ---- pages ----
  [[nodiscard]] tl::expected<PageImpl, StorageError> get_page(PageNumber page);
  [[nodiscard]] tl::expected<PageImpl, StorageError> get_page_extended(PageNumber page, PageHint hint);
  [[nodiscard]] tl::expected<PageMut, StorageError> get_page_mut(PageNumber page);
  [[nodiscard]] bool uncommitted(PageNumber page) const;
  //! Starts a read transaction's reads straight from the file mapping (pass
  //! `PageHint::snapshot` of the lease). Until `end_snapshot_reads`, no
  //! commit shrinks the file, so every mapped address stays backed.
  [[nodiscard]] SnapshotLease begin_snapshot_reads();
  //! `begin_snapshot_reads` together with the latest commit's id and data
  //! root, all taken in one step, so the root is the commit's with that id.
  [[nodiscard]] ReadSnapshotStart begin_read_snapshot();
  //! Ends the lease (its handles refuse further use) and lets the file shrink
  //! again. Takes no lock.
  void end_snapshot_reads(SnapshotLease lease);
  [[nodiscard]] std::uint32_t get_page_size() const { return page_size_; }

  // ---- allocation and freeing ----
  [[nodiscard]] tl::expected<PageMut, StorageError> allocate(std::size_t len, PageTrackerPolicy& tracker);
  [[nodiscard]] tl::expected<PageMut, StorageError> allocate_lowest(std::size_t len);
  [[nodiscard]] tl::expected<PageMut, StorageError> allocate_helper(std::size_t len, bool lowest, bool transactional);
  void free(PageNumber page, PageTrackerPolicy& tracker);
  bool free_if_uncommitted(PageNumber page, PageTrackerPolicy& tracker);
  //! Frees a page whose number was read from a freed-page record: a number
  //! that names no allocated page of the regions can only come from a
  //! damaged file and is Corrupted, with nothing changed.
  [[nodiscard]] tl::expected<void, StorageError> free_recorded(PageNumber page);
  //! Records a page reached by a repair as allocated. A page outside the
  //! regions, or one already marked, can only come from a damaged file.
  [[nodiscard]] tl::expected<void, StorageError> mark_page_allocated(PageNumber page);
  [[nodiscard]] tl::expected<void, StorageError> rollback_uncommitted_writes();

  [[nodiscard]] tl::expected<std::uint64_t, StorageError> count_free_pages();
  [[nodiscard]] tl::expected<std::uint64_t, StorageError> count_allocated_pages();
  void clear_read_cache() { storage_.invalidate_cache_all(); }
  //! Ahead of a walk over every page of the file (PagedCachedFile).
  void read_ahead_whole_file() const { storage_.read_ahead_whole_file(); }
  //! What the page caches hold in memory, and the most they held at once
  //! (PagedCachedFile).
  [[nodiscard]] std::size_t cached_bytes() const { return storage_.cached_bytes(); }
  [[nodiscard]] std::size_t cached_peak() const { return storage_.cached_peak(); }
  void reset_cached_peak() { storage_.reset_cached_peak(); }
  [[nodiscard]] tl::expected<void, StorageError> check_io_errors() const { return storage_.check_io_errors(); }
  [[nodiscard]] bool storage_failure() const { return needs_recovery_.load(std::memory_order_acquire); }
  //! Latches the store as failed after an error that left its allocators
  //! out of step with the file: later commits are refused, and the file is
  //! not marked clean when the store closes, so the next open repairs it.
  void set_storage_failure() { needs_recovery_.store(true, std::memory_order_release); }

  // ---- commits ----
  [[nodiscard]] tl::expected<void, StorageError> commit(std::optional<BtreeHeader> data_root,
                                                        std::optional<BtreeHeader> system_root,
                                                        std::optional<BtreeHeader> freed_root,
                                                        TransactionId transaction_id, bool eventual, bool two_phase);
  [[nodiscard]] tl::expected<void, StorageError> non_durable_commit(std::optional<BtreeHeader> data_root,
                                                                    std::optional<BtreeHeader> system_root,
                                                                    std::optional<BtreeHeader> freed_root,
                                                                    TransactionId transaction_id);
  [[nodiscard]] tl::expected<void, StorageError> begin_writable();

  [[nodiscard]] std::optional<BtreeHeader> get_data_root() const;
  [[nodiscard]] std::optional<BtreeHeader> get_system_root() const;
  [[nodiscard]] std::optional<BtreeHeader> get_freed_root() const;
  [[nodiscard]] tl::expected<TransactionId, StorageError> get_last_committed_transaction_id() const;
  [[nodiscard]] std::uint8_t get_version() const;
  [[nodiscard]] bool used_two_phase_commit() const;
  [[nodiscard]] tl::expected<bool, StorageError> needs_repair() const;
  [[nodiscard]] std::uint8_t file_format() const { return file_format_; }

  // ---- repair ----
  [[nodiscard]] tl::expected<void, StorageError> begin_repair();
  void repair_primary_corrupted();
  [[nodiscard]] tl::expected<void, StorageError> end_repair();
  [[nodiscard]] tl::expected<void, StorageError> allocate_region_tracker_page();
  [[nodiscard]] tl::expected<bool, StorageError> relocate_region_tracker();
  [[nodiscard]] tl::expected<void, StorageError> upgrade_to_v3();
  [[nodiscard]] tl::expected<bool, DatabaseError> clear_cache_and_reload();

  // ---- allocator state ----
  [[nodiscard]] tl::expected<std::uint32_t, StorageError> reserve_allocator_state(AllocatorStateTable& tree,
                                                                                   TransactionId transaction_id);
  [[nodiscard]] tl::expected<bool, StorageError> try_save_allocator_state(AllocatorStateTable& tree,
                                                                          std::uint32_t num_regions);
  [[nodiscard]] tl::expected<bool, StorageError> is_valid_allocator_state(AllocatorStateTable& tree) const;
  [[nodiscard]] tl::expected<void, StorageError> load_allocator_state(AllocatorStateTable& tree);
  [[nodiscard]] u128 allocator_hash() const;
  [[nodiscard]] std::vector<std::vector<std::uint8_t>> get_raw_allocator_states() const;
  [[nodiscard]] std::vector<PageNumber> pages_allocated_since_raw_state(
      const std::vector<BuddyAllocator>& allocators) const;
  [[nodiscard]] static u128 xxh3_checksum(std::span<const std::uint8_t> bytes);

  //! A copy of the in-memory super-header, for inspection.
  [[nodiscard]] DatabaseHeader header_snapshot() const;

 private:
  struct InMemoryState {
    DatabaseHeader header;
    Allocators allocators;
  };

  TransactionalMemory(std::unique_ptr<db::StorageBackend> backend, std::size_t page_size,
                      std::size_t read_cache_bytes, std::size_t write_buffer_bytes);

  [[nodiscard]] tl::expected<void, DatabaseError> open(bool allow_initialize, std::uint64_t region_size,
                                                       bool default_to_file_format_v3);
  [[nodiscard]] tl::expected<void, StorageError> initialize_empty_file(std::uint64_t region_size,
                                                                       bool default_to_file_format_v3);
  [[nodiscard]] std::pair<std::uint64_t, std::uint64_t> page_range(PageNumber page) const {
    return page.address_range(page_size_, region_bytes_, region_header_bytes_);
  }
  //! The byte range of a page read by number, or `Corrupted` when the number
  //! names no page of the file: an order or index no region has, or a range
  //! past the end of the layout. Such a number can only come from damaged
  //! bytes, and it never reaches the file.
  [[nodiscard]] tl::expected<std::pair<std::uint64_t, std::uint64_t>, StorageError> checked_page_range(
      PageNumber page) const;
  // REQUIRES: state_mutex_ held. Changes the in-memory layout.
  void set_layout(InMemoryState& state, const DatabaseLayout& layout);
  [[nodiscard]] tl::expected<void, StorageError> write_header(const DatabaseHeader& header);
  // REQUIRES: state_mutex_ held.
  [[nodiscard]] std::optional<PageNumber> find_free_page(InMemoryState& state, std::uint8_t order, bool lowest);
  // REQUIRES: state_mutex_ held.
  [[nodiscard]] tl::expected<void, StorageError> grow(InMemoryState& state, std::uint8_t required_order);
  // REQUIRES: state_mutex_ held. Never while a read transaction reads from
  // the mapping.
  bool try_shrink(InMemoryState& state);
  // REQUIRES: state_mutex_ held.
  void free_locked(InMemoryState& state, PageNumber page);
  [[nodiscard]] tl::expected<bool, StorageError> save_allocator_state(AllocatorStateTable& tree,
                                                                      std::uint32_t num_regions);
  void close();

  // Constant after open.
  PagedCachedFile storage_;
  std::uint32_t page_size_ = 0;
  std::uint64_t region_bytes_ = 0;
  std::uint64_t region_header_bytes_ = 0;
  std::uint8_t file_format_ = FILE_FORMAT_VERSION3;  // changed only by upgrade_to_v3

  mutable std::mutex state_mutex_;
  std::optional<InMemoryState> state_;  // guarded by state_mutex_; set once open succeeds
  PageSet allocated_since_commit_;      // guarded by state_mutex_
  //! Leases running. Raised under state_mutex_ (so a commit's shrink check,
  //! made under it, sees every lease begun before); lowered without it, as a
  //! lease that ended only allows more.
  std::atomic<std::size_t> snapshot_readers_{0};

  //! Length of the in-memory layout: pages are read only below it. Written
  //! with the layout under state_mutex_, read by page reads without it.
  std::atomic<std::uint64_t> layout_len_{0};
  std::atomic<bool> needs_recovery_{false};
  std::atomic<bool> read_from_secondary_{false};
};

}  // namespace oskel::tree_store::page_store

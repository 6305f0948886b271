#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>  // std::shared_lock
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "oskel/db/storage_backend.hpp"
#include "oskel/error.hpp"
#include "oskel/tree_store/page_store/lru_cache.hpp"
#include "oskel/tree_store/page_store/snapshot_lease.hpp"
#include "oskel/tree_store/page_store/stripe_lock.hpp"

namespace oskel::tree_store::page_store {

class FileBackend;

//! A page's bytes, shared by the caches and by every reader holding it. A
//! buffer a reader holds never changes: only a `WritablePage` that is the
//! sole holder may write to it.
using PageBuffer = std::shared_ptr<std::vector<std::uint8_t>>;

inline constexpr std::size_t READ_CACHE_STRIPES = 131;
//! The write buffer keeps at most this many spare buffers (8 MiB of 4 KiB
//! pages): about what a commit of a thousand scattered changes frees and
//! writes again.
inline constexpr std::size_t MAX_SPARE_BUFFERS = 2048;

//! Read hint. `Clean`: the caller knows the page has no pending write, so the
//! write buffer is not consulted (and its mutex not taken). A clean hint
//! with a lease (`snapshot`) comes from a read transaction: its pages may be
//! handed out straight from the file mapping, tied to the lease.
struct PageHint {
  enum class Kind : std::uint8_t { None = 0, Clean = 1 };
  Kind kind = Kind::None;
  LeaseRef lease{};

  static const PageHint None;
  static const PageHint Clean;
  [[nodiscard]] static PageHint snapshot(LeaseRef lease) { return PageHint{Kind::Clean, lease}; }
  [[nodiscard]] bool clean() const { return kind == Kind::Clean; }
  [[nodiscard]] bool leased() const { return lease.slot != nullptr; }
  friend bool operator==(const PageHint&, const PageHint&) = default;
};
inline constexpr PageHint PageHint::None{};
inline constexpr PageHint PageHint::Clean{PageHint::Kind::Clean, {}};

//! Dirty pages since the last flush. An entry holding nullptr is lent out as a
//! `WritablePage` and stays in the map while it is.
struct WriteBuffer {
  explicit WriteBuffer(std::size_t page_size);

  //! A page-sized buffer from `spare` (zeroed) or a new one.
  [[nodiscard]] PageBuffer fresh_page();

  //! One shared, never-changed all-zero page. A new single page starts as a
  //! reference to it and gets a private buffer only when it is first written
  //! (`WritablePage::mem_mut`), so a page that is allocated and freed without
  //! being written costs no buffer; readers, flushes and evictions of such a
  //! page see and write zeros. Set at construction, immutable afterwards.
  //! The bytes live for the whole process and the reference owns nothing, so
  //! passing it around costs no reference counting and a reader may keep it
  //! as long as any other page.
  const PageBuffer zero_page;

  std::mutex mutex;
  LRUCache<PageBuffer> cache;  // guarded by mutex
  //! Page-sized buffers of discarded pages that no reader holds, kept for
  //! reuse by `fresh_page` so the allocate/write/free cycle of a write
  //! transaction does not go to the heap. Their bytes are stale: a reused
  //! buffer is zeroed before anyone sees it.
  std::vector<PageBuffer> spare;  // guarded by mutex
  //! The bytes of `spare`: changed with it under `mutex`, read without it.
  std::atomic<std::size_t> spare_bytes{0};
};

//! A page lent out of the write buffer for changing in place. Destroying it
//! gives the buffer back to the write buffer.
class WritablePage {
 public:
  WritablePage(std::shared_ptr<WriteBuffer> write_buffer, std::uint64_t offset, PageBuffer data)
      : write_buffer_(std::move(write_buffer)), offset_(offset), data_(std::move(data)) {}
  WritablePage(WritablePage&&) noexcept = default;
  WritablePage& operator=(WritablePage&&) = delete;
  WritablePage(const WritablePage&) = delete;
  WritablePage& operator=(const WritablePage&) = delete;
  ~WritablePage() {
    if (write_buffer_) give_back();  // not moved from
  }

  [[nodiscard]] std::span<const std::uint8_t> mem() const { return *data_; }
  //! The page must be the buffer's only holder.
  [[nodiscard]] std::span<std::uint8_t> mem_mut();
  [[nodiscard]] std::uint64_t offset() const { return offset_; }
  //! Whether `mem_mut` may be called: the buffer is this page's alone, or it
  //! is still the shared zero page, which `mem_mut` replaces first.
  [[nodiscard]] bool is_unique() const { return data_ == write_buffer_->zero_page || data_.use_count() == 1; }

 private:
  void give_back();

  std::shared_ptr<WriteBuffer> write_buffer_;
  std::uint64_t offset_;
  PageBuffer data_;
};

//! Page I/O between the page store and the byte store: a striped read cache,
//! a write buffer, and the I/O-error latch.
//!
//! Caller obligations (breaches are fatal): while a `WritablePage` is out,
//! no flush, and no `None`-hint read, `write` or `cancel_pending_write` of
//! its offset.
//!
//! Lengths: a page is answered only with its own length. A cached clean copy
//! of another length at the offset (an earlier page there, or one read for a
//! damaged page number) is dropped and the page read again; a pending page of
//! another length makes the read or write `Corrupted`, as only a damaged page
//! number can name it.
//!
//! Lock order: the write-buffer mutex may be held while one stripe lock is
//! taken, never the reverse; at most one stripe lock at a time.
class PagedCachedFile {
 public:
  PagedCachedFile(std::unique_ptr<db::StorageBackend> backend, std::uint64_t page_size,
                  std::size_t max_read_cache_bytes, std::size_t max_write_buffer_bytes);
  PagedCachedFile(const PagedCachedFile&) = delete;
  PagedCachedFile& operator=(const PagedCachedFile&) = delete;

  [[nodiscard]] tl::expected<PageBuffer, StorageError> read(std::uint64_t offset, std::size_t len, PageHint hint);
  //! A committed page's bytes straight from the file mapping, for a read
  //! transaction: no copy, no cache. Nothing (nullptr) when they cannot come
  //! from there: not a mapped file, the range not inside the mapped file, or
  //! a pending write that may hold the offset (then `read` serves it from the
  //! write buffer). The bytes stay mapped while the store lives; they stay
  //! the page's while nothing frees and rewrites it, which the caller's
  //! snapshot guarantees. Like a read-cache hit, it answers also after an
  //! I/O failure was latched: the mapping holds what the file was given.
  [[nodiscard]] const std::uint8_t* mapped(std::uint64_t offset, std::size_t len) const;
  [[nodiscard]] tl::expected<WritablePage, StorageError> write(std::uint64_t offset, std::size_t len, bool overwrite);
  //! Uncached read straight from the byte store.
  [[nodiscard]] tl::expected<std::vector<std::uint8_t>, StorageError> read_direct(std::uint64_t offset,
                                                                                  std::size_t len);
  [[nodiscard]] tl::expected<std::uint64_t, StorageError> raw_file_len();
  //! Ahead of a walk over every page: a file is read into the system's
  //! cache in large pieces (FileBackend::read_ahead_whole_file); other
  //! stores are left as they are.
  void read_ahead_whole_file() const;
  //! Writes every dirty page; they move to the read cache while it has room.
  [[nodiscard]] tl::expected<void, StorageError> flush_write_buffer();
  [[nodiscard]] tl::expected<void, StorageError> write_barrier() { return flush_write_buffer(); }
  //! `flush_write_buffer`, then a sync.
  [[nodiscard]] tl::expected<void, StorageError> flush(bool eventual);
  //! Changes the length; a shrink empties the read cache first.
  [[nodiscard]] tl::expected<void, StorageError> resize(std::uint64_t len);
  void invalidate_cache(std::uint64_t offset, std::size_t len);
  void invalidate_cache_all();
  //! Drops a pending write without writing it.
  void cancel_pending_write(std::uint64_t offset);
  //! Forgets a freed page: drops its pending write and its read-cache copy,
  //! so its bytes never reach the file and a later `write` of the offset
  //! starts from zeros. A page with a pending write is never in the read
  //! cache (`write` takes it out, and `read` of a dirty page is served by the
  //! write buffer), so the read cache is consulted only when there was none.
  void discard(std::uint64_t offset, std::size_t len);
  [[nodiscard]] tl::expected<void, StorageError> check_io_errors() const;
  void set_irrecoverable_io_error() { io_failed_.store(true); }

  [[nodiscard]] std::size_t read_cache_bytes() const { return read_cache_bytes_.load(); }
  [[nodiscard]] std::size_t write_buffer_bytes() const { return write_buffer_bytes_.load(); }
  //! The page bytes held in memory beside the file: the read cache, the
  //! write buffer and its spare buffers. The bookkeeping of each page (its
  //! shared block, its cache entry) is not counted, nor the one page-sized
  //! buffer each reading thread keeps for its next miss.
  [[nodiscard]] std::size_t cached_bytes() const {
    return read_cache_bytes_.load() + write_buffer_bytes_.load(std::memory_order_relaxed) +
           write_buffer_->spare_bytes.load(std::memory_order_relaxed);
  }
  //! The most cached_bytes() has been since the file was opened or the last
  //! reset_cached_peak(): a page read into a full cache counts before the
  //! one it pushes out goes, and a write buffer dropped by a flush (the read
  //! cache full) counts as it was. A page a flush is moving may count twice
  //! in a read made meanwhile on another thread.
  [[nodiscard]] std::size_t cached_peak() const { return cached_peak_.load(std::memory_order_relaxed); }
  //! Starts the peak afresh from what the caches hold now.
  void reset_cached_peak() { cached_peak_.store(cached_bytes(), std::memory_order_relaxed); }

 private:
  struct alignas(64) Stripe {
    StripeLock lock;
    LRUCache<PageBuffer> cache;  // guarded by lock
  };

  //! Every call into the backend goes through here: refused once an earlier
  //! call failed (the file may then hold anything), and a new failure is
  //! latched so that every later call is refused too.
  template <class Call>
  [[nodiscard]] auto guarded(Call&& call)
      -> tl::expected<typename std::invoke_result_t<Call>::value_type, StorageError> {
    if (io_failed_.load()) return tl::unexpected(StorageError::previous_io());
    auto r = std::forward<Call>(call)();
    if (!r) {
      io_failed_.store(true);
      return tl::unexpected(StorageError::io(std::move(r.error())));
    }
    if constexpr (std::is_void_v<typename std::invoke_result_t<Call>::value_type>) {
      return {};
    } else {
      return std::move(*r);
    }
  }

  Stripe& stripe_for(std::uint64_t offset) { return read_cache_[offset % READ_CACHE_STRIPES]; }
  //! The pending-write mark an offset shares with others: the number of
  //! write-buffer entries whose offsets fall on it. Zero means the offset has
  //! no pending write, so a mapped read need not look into the write buffer.
  std::atomic<std::uint32_t>& pending_mark(std::uint64_t offset) {
    return pending_marks_[(offset / page_size_) % PENDING_MARKS];
  }
  const std::atomic<std::uint32_t>& pending_mark(std::uint64_t offset) const {
    return pending_marks_[(offset / page_size_) % PENDING_MARKS];
  }
  // REQUIRES: write_buffer_->mutex held; called for every entry that enters,
  // respectively leaves, the write buffer's map.
  void mark_pending(std::uint64_t offset) { pending_mark(offset).fetch_add(1, std::memory_order_release); }
  void unmark_pending(std::uint64_t offset) { pending_mark(offset).fetch_sub(1, std::memory_order_release); }
  // REQUIRES: write_buffer_->mutex held.
  void recycle(PageBuffer buffer);
  //! Raises the peak to what the caches hold now; called after each growth.
  void note_cached() {
    const std::size_t now = cached_bytes();
    std::size_t seen = cached_peak_.load(std::memory_order_relaxed);
    while (now > seen && !cached_peak_.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
  }
  // Removes the read cache's copy of the page at `offset` and hands it over
  // (null when there is none).
  [[nodiscard]] PageBuffer take_cached(std::uint64_t offset);
  // REQUIRES: write_buffer_->mutex held. Answers the count before the change.
  std::size_t add_write_buffer_bytes(std::size_t n) {
    const std::size_t before = write_buffer_bytes_.load(std::memory_order_relaxed);
    write_buffer_bytes_.store(before + n, std::memory_order_relaxed);
    return before;
  }
  // REQUIRES: write_buffer_->mutex held.
  void sub_write_buffer_bytes(std::size_t n) {
    write_buffer_bytes_.store(write_buffer_bytes_.load(std::memory_order_relaxed) - n, std::memory_order_relaxed);
  }
  [[nodiscard]] tl::expected<std::vector<std::uint8_t>, StorageError> guarded_read(std::uint64_t offset,
                                                                                   std::size_t len);
  //! A page's bytes read from the store into a buffer that no one else
  //! holds: one the calling thread kept from an eviction, or a new one.
  [[nodiscard]] tl::expected<PageBuffer, StorageError> read_fresh(std::uint64_t offset, std::size_t len);
  [[nodiscard]] tl::expected<void, StorageError> guarded_write(std::uint64_t offset,
                                                               std::span<const std::uint8_t> data);
  //! Writes every page of the write buffer to the store, one write per
  //! page in file order, the super-header last. REQUIRES:
  //! write_buffer_->mutex held, no page lent out.
  [[nodiscard]] tl::expected<void, StorageError> write_out(LRUCache<PageBuffer>& cache);

  // Constant after construction.
  std::unique_ptr<db::StorageBackend> backend_;
  //! `backend_` when it is a file, which can read into a given buffer.
  FileBackend* const file_;
  const std::uint64_t page_size_;
  const std::size_t max_read_cache_bytes_;
  const std::size_t max_write_buffer_bytes_;
  std::shared_ptr<WriteBuffer> write_buffer_;

  std::array<Stripe, READ_CACHE_STRIPES> read_cache_;
  static constexpr std::size_t PENDING_MARKS = 4096;
  std::array<std::atomic<std::uint32_t>, PENDING_MARKS> pending_marks_{};  // changed under the write-buffer mutex
  std::atomic<bool> io_failed_{false};
  std::atomic<std::size_t> read_cache_bytes_{0};
  // Changed only with the write-buffer mutex held, so a plain load and store
  // do the counting; the atomic lets anyone read it without the mutex.
  std::atomic<std::size_t> write_buffer_bytes_{0};
  std::atomic<std::size_t> cached_peak_{0};
};

}  // namespace oskel::tree_store::page_store

#include "oskel/tree_store/page_store/cached_file.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>

#include "oskel/invariant.hpp"
#include "oskel/tree_store/page_store/file_backend.hpp"

namespace oskel::tree_store::page_store {
namespace {

//! The all-zero page of one size, made once per process and never freed.
PageBuffer process_zero_page(std::size_t size) {
  static std::mutex mutex;
  static auto* pages = new std::map<std::size_t, const std::vector<std::uint8_t>*>();
  std::lock_guard lock(mutex);
  const std::vector<std::uint8_t>*& bytes = (*pages)[size];
  if (bytes == nullptr) bytes = new std::vector<std::uint8_t>(size);
  // An aliasing reference with no owner: copies touch no counter.
  return PageBuffer(PageBuffer(), const_cast<std::vector<std::uint8_t>*>(bytes));
}

//! One page buffer per thread, kept from the thread's last read-cache
//! eviction for its next miss, so that a workload larger than the cache
//! swaps pages through the same buffers instead of the heap. Only a buffer
//! that nobody else holds is kept, and only one of a single page: a larger
//! one would stay with the thread unseen by the cache's count, or hold its
//! whole length under the count of the smaller page it is reused for.
thread_local PageBuffer t_spare_read_buffer;

void keep_for_next_read(PageBuffer buffer, std::size_t page_size) {
  if (buffer && buffer.use_count() == 1 && buffer->size() == page_size && !t_spare_read_buffer) {
    t_spare_read_buffer = std::move(buffer);
  }
}

StorageError length_mismatch(std::uint64_t offset, std::size_t len, std::size_t held) {
  return StorageError::corrupted("page at offset " + std::to_string(offset) + " asked for as " + std::to_string(len) +
                                 " bytes, but a page of " + std::to_string(held) + " bytes is written there");
}

}  // namespace

// ---- WritablePage ----------------------------------------------------------

void WritablePage::give_back() {
  std::lock_guard lock(write_buffer_->mutex);
  PageBuffer* entry = write_buffer_->cache.get_mut(offset_);
  OSKEL_ASSERT_MSG(entry != nullptr, "lent page " + std::to_string(offset_) + " left the write buffer");
  OSKEL_ASSERT(*entry == nullptr);
  *entry = std::move(data_);
}

std::span<std::uint8_t> WritablePage::mem_mut() {
  if (data_ == write_buffer_->zero_page) data_ = write_buffer_->fresh_page();
  OSKEL_ASSERT_MSG(data_.use_count() == 1, "page " + std::to_string(offset_) + " is shared with a reader");
  return *data_;
}

WriteBuffer::WriteBuffer(std::size_t page_size) : zero_page(process_zero_page(page_size)) {}

PageBuffer WriteBuffer::fresh_page() {
  PageBuffer buffer;
  {
    std::lock_guard lock(mutex);
    if (!spare.empty()) {
      buffer = std::move(spare.back());
      spare.pop_back();
      spare_bytes.store(spare_bytes.load(std::memory_order_relaxed) - buffer->size(), std::memory_order_relaxed);
    }
  }
  if (!buffer) return std::make_shared<std::vector<std::uint8_t>>(zero_page->size());
  std::fill(buffer->begin(), buffer->end(), std::uint8_t{0});
  return buffer;
}

// ---- PagedCachedFile -------------------------------------------------------

PagedCachedFile::PagedCachedFile(std::unique_ptr<db::StorageBackend> backend, std::uint64_t page_size,
                                 std::size_t max_read_cache_bytes, std::size_t max_write_buffer_bytes)
    : backend_(std::move(backend)),
      file_(dynamic_cast<FileBackend*>(backend_.get())),
      page_size_(page_size),
      max_read_cache_bytes_(max_read_cache_bytes),
      max_write_buffer_bytes_(max_write_buffer_bytes),
      write_buffer_(std::make_shared<WriteBuffer>(page_size)) {}

tl::expected<std::vector<std::uint8_t>, StorageError> PagedCachedFile::guarded_read(std::uint64_t offset,
                                                                                    std::size_t len) {
  return guarded([&] { return backend_->read(offset, len); });
}

tl::expected<PageBuffer, StorageError> PagedCachedFile::read_fresh(std::uint64_t offset, std::size_t len) {
  if (file_ == nullptr) {
    auto bytes = guarded_read(offset, len);
    if (!bytes) return tl::unexpected(std::move(bytes.error()));
    return std::make_shared<std::vector<std::uint8_t>>(std::move(*bytes));
  }
  if (auto failed = check_io_errors(); !failed) return tl::unexpected(std::move(failed.error()));
  // The thread's spare serves a page of its own length only.
  PageBuffer buffer = std::move(t_spare_read_buffer);
  if (!buffer || buffer->size() != len) buffer = std::make_shared<std::vector<std::uint8_t>>(len);
  if (auto r = guarded([&] { return file_->read_into(offset, *buffer); }); !r) return tl::unexpected(std::move(r.error()));
  return buffer;
}

tl::expected<void, StorageError> PagedCachedFile::guarded_write(std::uint64_t offset,
                                                                std::span<const std::uint8_t> data) {
  return guarded([&] { return backend_->write(offset, data); });
}

tl::expected<std::vector<std::uint8_t>, StorageError> PagedCachedFile::read_direct(std::uint64_t offset,
                                                                                   std::size_t len) {
  return guarded_read(offset, len);
}

tl::expected<std::uint64_t, StorageError> PagedCachedFile::raw_file_len() {
  return guarded([&] { return backend_->len(); });
}

void PagedCachedFile::read_ahead_whole_file() const {
  if (file_ != nullptr) file_->read_ahead_whole_file();
}

tl::expected<void, StorageError> PagedCachedFile::check_io_errors() const {
  if (io_failed_.load()) return tl::unexpected(StorageError::previous_io());
  return {};
}

const std::uint8_t* PagedCachedFile::mapped(std::uint64_t offset, std::size_t len) const {
  if (file_ == nullptr || pending_mark(offset).load(std::memory_order_acquire) != 0) return nullptr;
  return file_->mapped(offset, len);
}

tl::expected<PageBuffer, StorageError> PagedCachedFile::read(std::uint64_t offset, std::size_t len, PageHint hint) {
  if (!hint.clean()) {
    std::lock_guard lock(write_buffer_->mutex);
    if (const PageBuffer* pending = write_buffer_->cache.get(offset)) {
      OSKEL_ASSERT_MSG(*pending != nullptr, "page " + std::to_string(offset) + " read while lent for writing");
      // A page of another length is pending here, so the file's bytes are
      // stale and the pending ones are not this page: the caller's page
      // number is damaged.
      if ((*pending)->size() != len) return tl::unexpected(length_mismatch(offset, len, (*pending)->size()));
      return *pending;
    }
  }
  Stripe& stripe = stripe_for(offset);
  {
    std::shared_lock lock(stripe.lock);
    // A copy of another length was read for another page number at this
    // offset (a damaged one, or a page since freed): it is not this page, so
    // the page is read again and replaces it.
    if (const PageBuffer* hit = stripe.cache.get(offset); hit != nullptr && (*hit)->size() == len) return *hit;
  }

  auto fresh = read_fresh(offset, len);
  if (!fresh) return tl::unexpected(std::move(fresh.error()));
  PageBuffer buffer = std::move(*fresh);

  // Buffers leaving the cache are let go after the stripe lock is released:
  // the last holder frees the memory, which no other reader should wait for.
  std::optional<PageBuffer> replaced;
  PageBuffer evicted;
  std::size_t size = read_cache_bytes_.fetch_add(len);
  note_cached();
  {
    std::unique_lock lock(stripe.lock);
    replaced = stripe.cache.insert(offset, buffer);
    if (replaced) {
      // Two readers missed the same page at once.
      size = read_cache_bytes_.fetch_sub((*replaced)->size());
    }
    if (len > 0 && size + len > max_read_cache_bytes_) {
      std::size_t removed = 0;
      while (removed < len) {
        auto popped = stripe.cache.pop_lowest_priority();
        if (!popped) break;
        removed += popped->second->size();
        if (!evicted) evicted = std::move(popped->second);
      }
      read_cache_bytes_.fetch_sub(removed);
    }
  }
  if (evicted) keep_for_next_read(std::move(evicted), page_size_);
  return buffer;
}

tl::expected<WritablePage, StorageError> PagedCachedFile::write(std::uint64_t offset, std::size_t len,
                                                                bool overwrite) {
  OSKEL_ASSERT_MSG(offset % page_size_ == 0, "unaligned page offset " + std::to_string(offset));
  std::lock_guard lock(write_buffer_->mutex);
  auto& cache = write_buffer_->cache;

  PageBuffer existing = take_cached(offset);
  // A copy of another length is a stale one of an earlier page at this
  // offset: dropped, never the start of this page.
  if (existing && existing->size() != len) existing.reset();

  if (PageBuffer* pending = cache.get_mut(offset)) {
    OSKEL_ASSERT_MSG(*pending != nullptr, "page " + std::to_string(offset) + " is already lent for writing");
    if ((*pending)->size() != len) return tl::unexpected(length_mismatch(offset, len, (*pending)->size()));
    PageBuffer data = std::move(*pending);
    *pending = nullptr;
    return WritablePage(write_buffer_, offset, std::move(data));
  }

  const std::size_t previous = add_write_buffer_bytes(len);
  note_cached();
  if (len > 0 && previous + len > max_write_buffer_bytes_) {
    // Write pages out until `len` bytes are freed or nothing more can go.
    std::size_t removed = 0;
    while (removed < len) {
      std::size_t attempts = cache.size();
      bool wrote = false;
      while (attempts > 0) {
        auto popped = cache.pop_lowest_priority();
        if (!popped) break;
        if (popped->second == nullptr) {  // lent out: keep it
          cache.insert(popped->first, nullptr);
          --attempts;
          continue;
        }
        if (auto r = guarded_write(popped->first, *popped->second); !r) {
          const bool was_present = cache.insert(popped->first, std::move(popped->second)).has_value();
          OSKEL_ASSERT(!was_present);
          sub_write_buffer_bytes(len);
          return tl::unexpected(std::move(r.error()));
        }
        unmark_pending(popped->first);
        sub_write_buffer_bytes(popped->second->size());
        removed += popped->second->size();
        wrote = true;
        break;
      }
      if (!wrote) break;
    }
  }

  PageBuffer data;
  if (existing) {
    data = std::move(existing);
  } else if (!overwrite) {
    auto bytes = guarded_read(offset, len);
    if (!bytes) {
      sub_write_buffer_bytes(len);
      return tl::unexpected(std::move(bytes.error()));
    }
    data = std::make_shared<std::vector<std::uint8_t>>(std::move(*bytes));
  } else if (len == page_size_) {
    data = write_buffer_->zero_page;  // a private copy is made at the first write
  } else {
    data = std::make_shared<std::vector<std::uint8_t>>(len);
  }
  cache.insert_accessed(offset, nullptr);  // lent, with its second chance set
  mark_pending(offset);
  return WritablePage(write_buffer_, offset, std::move(data));
}

tl::expected<void, StorageError> PagedCachedFile::write_out(LRUCache<PageBuffer>& cache) {
  std::vector<std::pair<std::uint64_t, const std::vector<std::uint8_t>*>> pages;
  pages.reserve(cache.size());
  cache.for_each([&](std::uint64_t offset, PageBuffer& buffer) {
    OSKEL_ASSERT_MSG(buffer != nullptr, "flush while page " + std::to_string(offset) + " is lent for writing");
    pages.emplace_back(offset, buffer.get());
  });
  // In file order; the super-header at offset 0 goes last, after the pages
  // that it names. Each page is its own write: a file writes it a system
  // page at a time (FileBackend::write), since one write of neighbouring
  // pages would leave them cached as one block that a later write of any
  // one of them dirties whole.
  std::ranges::sort(pages, {}, [](const auto& page) { return page.first == 0 ? ~std::uint64_t{0} : page.first; });
  for (const auto& [offset, bytes] : pages) {
    if (auto r = guarded_write(offset, *bytes); !r) return r;
  }
  return {};
}

tl::expected<void, StorageError> PagedCachedFile::flush_write_buffer() {
  std::lock_guard lock(write_buffer_->mutex);
  auto& cache = write_buffer_->cache;
  if (cache.size() == 0) {
    write_buffer_bytes_.store(0, std::memory_order_relaxed);
    return {};
  }
  if (auto r = write_out(cache); !r) return r;  // every page stays buffered

  bool room = true;
  cache.for_each([&](std::uint64_t offset, PageBuffer& buffer) {
    if (!room) return;
    const std::size_t len = buffer->size();
    const std::size_t previous = read_cache_bytes_.fetch_add(len);
    if (previous + len > max_read_cache_bytes_) {
      read_cache_bytes_.fetch_sub(len);
      room = false;
      return;
    }
    sub_write_buffer_bytes(len);  // the page moves: it counts once
    Stripe& stripe = stripe_for(offset);
    std::unique_lock stripe_lock(stripe.lock);
    if (auto replaced = stripe.cache.insert(offset, std::move(buffer))) {
      read_cache_bytes_.fetch_sub((*replaced)->size());
    }
  });
  write_buffer_bytes_.store(0, std::memory_order_relaxed);
  cache.clear();
  for (auto& mark : pending_marks_) mark.store(0, std::memory_order_release);
  return {};
}

tl::expected<void, StorageError> PagedCachedFile::flush(bool eventual) {
  if (auto r = flush_write_buffer(); !r) return r;
  return guarded([&] { return backend_->sync_data(eventual); });
}

tl::expected<void, StorageError> PagedCachedFile::resize(std::uint64_t len) {
  // Growing changes no byte below the old end, so every cached copy stays
  // true; only a shrink drops them.
  auto old_len = raw_file_len();
  if (!old_len) return tl::unexpected(std::move(old_len.error()));
  if (len < *old_len) invalidate_cache_all();
  return guarded([&] { return backend_->set_len(len); });
}

PageBuffer PagedCachedFile::take_cached(std::uint64_t offset) {
  Stripe& stripe = stripe_for(offset);
  std::unique_lock lock(stripe.lock);
  auto removed = stripe.cache.remove(offset);
  if (!removed) return nullptr;
  read_cache_bytes_.fetch_sub((*removed)->size());
  return std::move(*removed);
}

void PagedCachedFile::invalidate_cache(std::uint64_t offset, std::size_t /*len*/) {
  // Whatever copy the offset has goes, also one of another length.
  (void)take_cached(offset);
}

void PagedCachedFile::invalidate_cache_all() {
  for (auto& stripe : read_cache_) {
    std::unique_lock lock(stripe.lock);
    while (auto popped = stripe.cache.pop_lowest_priority()) read_cache_bytes_.fetch_sub(popped->second->size());
  }
}

void PagedCachedFile::cancel_pending_write(std::uint64_t offset) {
  OSKEL_ASSERT_MSG(offset % page_size_ == 0, "unaligned page offset " + std::to_string(offset));
  std::lock_guard lock(write_buffer_->mutex);
  if (auto removed = write_buffer_->cache.remove(offset)) {
    OSKEL_ASSERT_MSG(*removed != nullptr, "cancelled page " + std::to_string(offset) + " is lent for writing");
    unmark_pending(offset);
    sub_write_buffer_bytes((*removed)->size());
    recycle(std::move(*removed));
  }
}

void PagedCachedFile::discard(std::uint64_t offset, std::size_t len) {
  OSKEL_ASSERT_MSG(offset % page_size_ == 0, "unaligned page offset " + std::to_string(offset));
  std::lock_guard lock(write_buffer_->mutex);
  if (auto removed = write_buffer_->cache.remove(offset)) {
    OSKEL_ASSERT_MSG(*removed != nullptr, "discarded page " + std::to_string(offset) + " is lent for writing");
    unmark_pending(offset);
    OSKEL_ASSERT_MSG((*removed)->size() == len, "cache inconsistency " + std::to_string(len) + " != " +
                                                    std::to_string((*removed)->size()) + " for offset " +
                                                    std::to_string(offset));
    sub_write_buffer_bytes(len);
    recycle(std::move(*removed));
    return;
  }
  // The clean copy goes too; its buffer serves the next new page, so a
  // commit that frees as many pages as it writes takes no memory from the
  // heap for them.
  if (PageBuffer removed = take_cached(offset)) recycle(std::move(removed));
}

void PagedCachedFile::recycle(PageBuffer buffer) {
  // A buffer some reader still holds must stay as it is; only one that the
  // write buffer held alone can be reused.
  auto& spare = write_buffer_->spare;
  if (buffer.use_count() == 1 && buffer->size() == page_size_ && spare.size() < MAX_SPARE_BUFFERS) {
    spare.push_back(std::move(buffer));
    auto& bytes = write_buffer_->spare_bytes;
    bytes.store(bytes.load(std::memory_order_relaxed) + page_size_, std::memory_order_relaxed);
  }
}

}  // namespace oskel::tree_store::page_store

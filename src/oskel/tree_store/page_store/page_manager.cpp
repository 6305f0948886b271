/*
 * Opens or creates a database file and hands out its pages. create checks the sizes and calls
 * open, which parses the header, mends the geometry after a crash and fills state_ with header and
 * allocators; the page methods rely on what open sets. Allocation searches the region tracker and
 * the region allocators and grows the file when nothing fits, while page bytes go through
 * storage_. state_mutex_ guards state_ and allocated_since_commit_, the set a rollback frees; the
 * layout length, recovery flag and reader count are atomics, so they can be read without it.
 */
#include "oskel/tree_store/page_store/page_manager.hpp"

#include <algorithm>
#include <bit>
#include <string>

#include "oskel/invariant.hpp"

namespace oskel::tree_store::page_store {
namespace {

StorageError invalid_data() { return StorageError::io(IoError::invalid_data()); }

// Gives the smallest order whose 2^order pages hold the count: 3 pages give bit_width(2) = 2, 4
// give bit_width(3) = 2, and 5 give 3. Zero pages count as one.
std::uint8_t order_for_pages(std::uint64_t pages) {
  if (pages <= 1) return 0;
  return static_cast<std::uint8_t>(std::bit_width(pages - 1));
}

}  // namespace

// Leaves state_ empty, so the object is of use only after open. The page size fits 32 bits because
// create admits at most 2^31.
TransactionalMemory::TransactionalMemory(std::unique_ptr<db::StorageBackend> backend, std::size_t page_size,
                                         std::size_t read_cache_bytes, std::size_t write_buffer_bytes)
    : storage_(std::move(backend), page_size, read_cache_bytes, write_buffer_bytes),
      page_size_(static_cast<std::uint32_t>(page_size)) {}

tl::expected<std::unique_ptr<TransactionalMemory>, DatabaseError> TransactionalMemory::create(
    std::unique_ptr<db::StorageBackend> backend, bool allow_initialize, std::size_t page_size,
    std::optional<std::uint64_t> requested_region_size, std::size_t read_cache_bytes, std::size_t write_buffer_bytes,
    bool default_to_file_format_v3) {
  // The lower bound makes the super-header fit in the single page that lies before the first
  // region.
  OSKEL_ASSERT_MSG(std::has_single_bit(page_size) && page_size >= DB_HEADER_SIZE && page_size <= (1u << 31),
                   "assertion failed: page_size.is_power_of_two() && page_size >= DB_HEADER_SIZE");
  // A request above page_size << MAX_PAGE_ORDER is cut down silently, so a region holds at most
  // one block of the highest order. What remains must be a power of two and at least one page.
  const std::uint64_t region_size = std::min<std::uint64_t>(requested_region_size.value_or(DEFAULT_REGION_SIZE),
                                                            std::uint64_t{page_size} << MAX_PAGE_ORDER);
  OSKEL_ASSERT_MSG(std::has_single_bit(region_size) && region_size >= page_size,
                   "assertion failed: region_size.is_power_of_two()");
  std::unique_ptr<TransactionalMemory> mem(
      new TransactionalMemory(std::move(backend), page_size, read_cache_bytes, write_buffer_bytes));
  // The caller has given up the backend by now, even when opening fails.
  if (auto r = mem->open(allow_initialize, region_size, default_to_file_format_v3); !r) {
    return tl::unexpected(r.error());
  }
  return mem;
}

tl::expected<void, StorageError> TransactionalMemory::initialize_empty_file(std::uint64_t region_size,
                                                                            bool default_to_file_format_v3) {
  // The tracker is built here only to be measured. Its size, rounded up to whole pages, is added
  // to the minimum so that it does not eat into the usable space: 5000 bytes add 8192 with
  // 4096-byte pages.
  const std::uint64_t tracker_bytes = RegionTracker(MIN_TRACKER_CAPACITY, REGION_TRACKER_ORDERS).serialized_size();
  const std::uint64_t starting_size = std::max<std::uint64_t>(MIN_DESIRED_USABLE_BYTES, 10 * std::uint64_t{page_size_}) +
                                      (tracker_bytes + page_size_ - 1) / page_size_ * page_size_;
  const std::uint64_t page_capacity = region_size / page_size_;
  const DatabaseLayout layout = DatabaseLayout::calculate(starting_size, static_cast<std::uint32_t>(page_capacity),
                                                          page_size_);
  auto len = storage_.raw_file_len();
  if (!len) return tl::unexpected(len.error());
  if (*len < layout.len()) {
    if (auto r = storage_.resize(layout.len()); !r) return r;
  }

  Allocators allocators(layout);
  // The tracker lives in ordinary data pages, so its block comes from region 0 like any other. It
  // must be taken before flush_to, so that the allocators already count it as used when they are
  // flushed.
  const std::uint64_t tracker_pages = (allocators.region_tracker.serialized_size() + page_size_ - 1) / page_size_;
  const std::uint8_t tracker_order = order_for_pages(tracker_pages);
  const auto tracker_index = allocators.region_allocators[0].alloc(tracker_order);
  OSKEL_ASSERT(tracker_index.has_value());
  const PageNumber tracker_page(0, *tracker_index, tracker_order);

  // The first committed state is empty: no roots and transaction id 0.
  TransactionHeader slot;
  slot.version = default_to_file_format_v3 ? FILE_FORMAT_VERSION3 : FILE_FORMAT_VERSION2;
  slot.transaction_id = 0;
  DatabaseHeader header(layout, tracker_page, slot);
  header.recovery_required = false;
  header.two_phase_commit = true;

  // Crash-safe creation: until the last flush the file does not start with
  // the magic number, so a half-made file is refused, never trusted.
  {
    auto page = storage_.write(0, DB_HEADER_SIZE, true);
    if (!page) return tl::unexpected(page.error());
    const auto bytes = header.to_bytes(false);
    std::copy(bytes.begin(), bytes.end(), page->mem_mut().begin());
  }
  if (auto r = allocators.flush_to(tracker_page, layout, storage_); !r) return r;
  // This flush has to finish before write_header stages the magic number. With a single flush for
  // both, the magic could reach the disk ahead of the allocator pages.
  if (auto r = storage_.flush(false); !r) return r;
  if (auto r = write_header(header); !r) return r;
  return storage_.flush(false);
}

// Checks go from cheap to dependent: magic, header, page size, geometry, length, then repair and
// allocators. state_ is filled last, so a failed open leaves it empty, though the file may already
// have been resized or its header rewritten.
tl::expected<void, DatabaseError> TransactionalMemory::open(bool allow_initialize, std::uint64_t region_size,
                                                            bool default_to_file_format_v3) {
  auto len = storage_.raw_file_len();
  if (!len) return tl::unexpected(DatabaseError(len.error()));
  // Only a file of zero bytes is set up as new. One of 1 to 8 bytes is refused even when
  // initialising is allowed, so existing content is not overwritten.
  if (*len < MAGIC_NUMBER.size()) {
    if (*len != 0 || !allow_initialize) return tl::unexpected(DatabaseError(invalid_data()));
    if (auto r = initialize_empty_file(region_size, default_to_file_format_v3); !r) {
      return tl::unexpected(DatabaseError(r.error()));
    }
  } else {
    auto magic = storage_.read_direct(0, MAGIC_NUMBER.size());
    if (!magic) return tl::unexpected(DatabaseError(magic.error()));
    if (!std::equal(MAGIC_NUMBER.begin(), MAGIC_NUMBER.end(), magic->begin())) {
      return tl::unexpected(DatabaseError(invalid_data()));
    }
  }

  // Read again because initialisation may just have changed the length.
  len = storage_.raw_file_len();
  if (!len) return tl::unexpected(DatabaseError(len.error()));
  if (*len < DB_HEADER_SIZE) return tl::unexpected(DatabaseError(invalid_data()));
  auto header_bytes = storage_.read_direct(0, DB_HEADER_SIZE);
  if (!header_bytes) return tl::unexpected(DatabaseError(header_bytes.error()));
  auto parsed = DatabaseHeader::from_bytes(std::span<const std::uint8_t, DB_HEADER_SIZE>(header_bytes->data(),
                                                                                         DB_HEADER_SIZE));
  if (!parsed) return tl::unexpected(parsed.error());
  auto [header, repair_info] = std::move(*parsed);

  if (header.page_size() != page_size_) {
    return tl::unexpected(DatabaseError(StorageError::corrupted(
        "file page size " + std::to_string(header.page_size()) + " differs from " + std::to_string(page_size_))));
  }
  auto layout = header.checked_layout();
  if (!layout) return tl::unexpected(DatabaseError(layout.error()));
  if (*len < layout->len()) {
    if (!header.recovery_required) {
      return tl::unexpected(DatabaseError(StorageError::corrupted("file of " + std::to_string(*len) +
                                                                  " bytes is shorter than its layout of " +
                                                                  std::to_string(layout->len()))));
    }
    // A writer crashed after growing the file: the new header reached the
    // disk but the length change did not. Give the file its length back, so
    // that every page a commit slot names can be read (lost pages read as
    // zeros and fail their checksums) and the repair can choose a slot.
    //
    // The geometry fields carry no checksum, so they are trusted this far
    // only when the header is otherwise sound and the growth is one that a
    // writer can have made since the last sync; anything else is damage, and
    // the file is left exactly as it was.
    {
      // Works on a copy, since choosing a slot can change the header and the real one goes through
      // the choice further down. Here it only matters that some slot can be chosen before the file
      // is resized.
      DatabaseHeader probe = header;
      if (auto picked = probe.pick_primary_for_repair(repair_info); !picked) {
        return tl::unexpected(DatabaseError(picked.error()));
      }
    }
    // The bound follows what grow can ask for: about a doubling while there is no full region,
    // otherwise at most two regions more. With 4 MiB of data per region, a 10 MiB file may be
    // stretched to 28 MiB.
    const std::uint64_t region_data = layout->full_region_layout().data_section_len();
    const std::uint64_t plausible = 2 * *len + 2 * region_data;
    if (layout->len() > plausible) {
      return tl::unexpected(DatabaseError(StorageError::corrupted(
          "file of " + std::to_string(*len) + " bytes is far shorter than its layout of " +
          std::to_string(layout->len()) + " bytes; the super-header's geometry is damaged")));
    }
    if (auto r = storage_.resize(layout->len()); !r) return tl::unexpected(DatabaseError(r.error()));
    // The lengths now agree, but recovery still runs because this branch requires the header's
    // recovery flag.
    len = layout->len();
  }

  // A length that disagrees with the layout, or a damaged primary slot, can
  // only come from an interrupted write: handle both like a crash, and mark
  // the file so that the database layer repairs it.
  const bool length_differs = layout->len() != *len;
  const bool needs_recovery = header.recovery_required || length_differs || repair_info.primary_corrupted;
  if (needs_recovery) {
    header.recovery_required = true;
    len = storage_.raw_file_len();
    if (!len) return tl::unexpected(DatabaseError(len.error()));
    // From here the real file length decides how many regions there are; only the region sizes are
    // still taken from the header.
    const auto recalculated = DatabaseLayout::recalculate(*len, header.region_header_pages(),
                                                          header.region_max_data_pages(), page_size_);
    if (recalculated.num_regions() == 0 || recalculated.num_regions() > MAX_REGIONS) {
      return tl::unexpected(DatabaseError(StorageError::corrupted("file length fits no layout")));
    }
    header.set_layout(recalculated);
    // A write torn at the end of the file leaves part of a page past the
    // last whole one. No commit can name it (a commit's pages are written
    // whole before its sync), so it is cut off.
    if (recalculated.len() < *len) {
      if (auto r = storage_.resize(recalculated.len()); !r) return tl::unexpected(DatabaseError(r.error()));
      len = recalculated.len();
    }
    // Applied to the real header this time, so the choice carries over into the write below and
    // into state_.
    auto picked = header.pick_primary_for_repair(repair_info);
    if (!picked) return tl::unexpected(DatabaseError(picked.error()));
    // The header goes out with recovery_required set, so a crash before the repair is complete
    // leads back into this branch at the next open.
    if (auto r = write_header(header); !r) return tl::unexpected(DatabaseError(r.error()));
    if (auto r = storage_.flush(false); !r) return tl::unexpected(DatabaseError(r.error()));
  }
  const DatabaseLayout final_layout = header.layout();
  // Page range checks compare against the layout's length and not the file's, so the two must be
  // equal from here on.
  if (final_layout.len() != *len) {
    return tl::unexpected(DatabaseError(StorageError::corrupted(
        "file of " + std::to_string(*len) + " bytes matches no layout (nearest " + std::to_string(final_layout.len()) +
        ")")));
  }

  // Read after any repair has chosen its slot, so it is the version of the state that will be
  // used.
  file_format_ = header.primary_slot().version;
  std::optional<Allocators> allocators;
  // Version 3 files and files under repair start with fresh allocators, and the pages in use have
  // to be entered afterwards, as mark_page_allocated does. Otherwise the saved allocators are
  // loaded.
  if (file_format_ == FILE_FORMAT_VERSION3 || header.recovery_required) {
    allocators.emplace(final_layout);
    // Fresh allocators know nothing of the pages read or written so far
    // (creating a file writes the region tracker's page), so the caches may
    // not keep them: an offset handed out again must start from zeros.
    storage_.invalidate_cache_all();
  } else {
    auto loaded = Allocators::from_bytes(header, storage_);
    if (!loaded) return tl::unexpected(DatabaseError(loaded.error()));
    allocators.emplace(std::move(*loaded));
  }

  // Kept outside state_ so that checked_page_range needs no lock. The values outlast growth
  // because grow passes on the same region capacity and page size.
  region_bytes_ = final_layout.full_region_layout().len();
  region_header_bytes_ = std::uint64_t{final_layout.full_region_layout().header_pages()} * page_size_;
  needs_recovery_.store(needs_recovery, std::memory_order_release);
  read_from_secondary_.store(false);
  std::lock_guard lock(state_mutex_);
  layout_len_.store(final_layout.len(), std::memory_order_release);
  state_.emplace(InMemoryState{std::move(header), std::move(*allocators)});
  return {};
}

// Stages the header, magic number included, but does not flush; open and initialize_empty_file
// flush right after it.
tl::expected<void, StorageError> TransactionalMemory::write_header(const DatabaseHeader& header) {
  auto page = storage_.write(0, DB_HEADER_SIZE, true);
  if (!page) return tl::unexpected(page.error());
  const auto bytes = header.to_bytes(true);
  std::copy(bytes.begin(), bytes.end(), page->mem_mut().begin());
  return {};
}

// Returns a copy made under the lock: consistent in itself, but possibly out of date by the time
// the caller looks at it.
DatabaseHeader TransactionalMemory::header_snapshot() const {
  std::lock_guard lock(state_mutex_);
  return state_->header;
}

// ---- pages -----------------------------------------------------------------

tl::expected<PageImpl, StorageError> TransactionalMemory::get_page(PageNumber page) {
  return get_page_extended(page, PageHint::None);
}

// Turns a page number, which may be wrong, into start and end offsets. The index counts blocks of
// the page's own order: index 3 at order 2 covers data pages 12 to 15, so (3 + 1) << 2 = 16 must
// not exceed the region's data pages.
tl::expected<std::pair<std::uint64_t, std::uint64_t>, StorageError> TransactionalMemory::checked_page_range(
    PageNumber page) const {
  // Every region has the same data pages; the last one may end early, which
  // the layout's length catches. The tests come in an order that keeps the
  // arithmetic within 64 bits.
  const std::uint64_t region_data_pages = (region_bytes_ - region_header_bytes_) / page_size_;
  // Loaded once, so both tests below use the same length even if grow raises it in between.
  const std::uint64_t layout_len = layout_len_.load(std::memory_order_acquire);
  const bool inside = page.page_order <= MAX_PAGE_ORDER &&
                      ((std::uint64_t{page.page_index} + 1) << page.page_order) <= region_data_pages &&
                      page.region <= layout_len / region_bytes_;
  if (inside) {
    const auto range = page_range(page);
    // The region test is coarse: with three full regions behind the first page the division gives
    // 3, and region 3 passes although only 0 to 2 exist. Its end lies past the layout and is
    // caught here.
    if (range.second <= layout_len) return range;
  }
  return tl::unexpected(StorageError::corrupted("page " + page.debug() + " lies outside the file"));
}

tl::expected<PageImpl, StorageError> TransactionalMemory::get_page_extended(PageNumber page, PageHint hint) {
  const auto range = checked_page_range(page);
  if (!range) return tl::unexpected(range.error());
  const auto [start, end] = *range;
  if (hint.leased()) {
    // A read transaction's page: straight from the mapping when it can be,
    // else through the write buffer and the cache like any other read.
    if (const std::uint8_t* mapped = storage_.mapped(start, end - start)) {
      return PageImpl(page, mapped, end - start, hint.lease);
    }
    hint = PageHint::None;
  }
  auto mem = storage_.read(start, end - start, hint);
  if (!mem) return tl::unexpected(mem.error());
  return PageImpl(page, std::move(*mem));
}

// Counts the reader under state_mutex_, so no new one can start this way while another thread
// holds the lock. Each call needs one end_snapshot_reads, or the count stays raised.
SnapshotLease TransactionalMemory::begin_snapshot_reads() {
  std::lock_guard lock(state_mutex_);
  snapshot_readers_.fetch_add(1, std::memory_order_relaxed);
  return SnapshotLease();
}

// Picks the slot and counts the reader in one locked step, so the id and the root belong together.
// With two separate steps, another holder of the lock could change the header before the reader is
// counted.
ReadSnapshotStart TransactionalMemory::begin_read_snapshot() {
  std::lock_guard lock(state_mutex_);
  const auto& h = state_->header;
  const TransactionHeader& slot = read_from_secondary_.load() ? h.secondary_slot() : h.primary_slot();
  snapshot_readers_.fetch_add(1, std::memory_order_relaxed);
  return ReadSnapshotStart{slot.transaction_id, slot.data_root, SnapshotLease()};
}

void TransactionalMemory::end_snapshot_reads(SnapshotLease lease) {
  lease.end();
  // Runs without state_mutex_. The release order makes the reader's page accesses happen before
  // anything a thread does after it has seen the lower count with an acquire load.
  const std::size_t before = snapshot_readers_.fetch_sub(1, std::memory_order_release);
  // An end without a begin would wrap the unsigned count round to a huge number.
  OSKEL_ASSERT(before > 0);
}

// Checks the range only, not whether the page was allocated since the last commit; uncommitted
// answers that.
tl::expected<PageMut, StorageError> TransactionalMemory::get_page_mut(PageNumber page) {
  const auto range = checked_page_range(page);
  if (!range) return tl::unexpected(range.error());
  const auto [start, end] = *range;
  auto mem = storage_.write(start, end - start, false);
  if (!mem) return tl::unexpected(mem.error());
  return PageMut(page, std::move(*mem));
}

bool TransactionalMemory::uncommitted(PageNumber page) const {
  std::lock_guard lock(state_mutex_);
  return allocated_since_commit_.contains(page);
}

// ---- allocation ------------------------------------------------------------

std::optional<PageNumber> TransactionalMemory::find_free_page(InMemoryState& state, std::uint8_t order, bool lowest) {
  auto& allocators = state.allocators;
  while (true) {
    // The tracker's answer is only a hint: the region may have no block of this order left, or may
    // not exist. Each miss marks it full for the order, so the search moves on until the tracker
    // has nothing to offer. The caller holds state_mutex_.
    const auto region = allocators.region_tracker.find_free(order);
    if (!region) return std::nullopt;
    if (*region < allocators.region_allocators.size()) {
      auto& allocator = allocators.region_allocators[*region];
      const auto index = lowest ? allocator.alloc_lowest(order) : allocator.alloc(order);
      if (index) return PageNumber(*region, *index, order);
    }
    allocators.region_tracker.mark_full(order, *region);
  }
}

tl::expected<void, StorageError> TransactionalMemory::grow(InMemoryState& state, std::uint8_t required_order) {
  const DatabaseHeader& header = state.header;
  const std::uint64_t p = page_size_;
  const std::uint64_t h = header.region_max_data_pages();
  const std::uint64_t f = header.full_regions();
  const std::uint64_t t = header.trailing_region_pages();
  const std::uint64_t g = p << required_order;
  const std::uint64_t usable = (f * h + t) * p;
  std::uint64_t desired;
  if (f == 0) {
    // Without a full region the usable space doubles, or gains two blocks if that is more: 100
    // pages with a block of 8 become 200, with a block of 64 they become 228. Blocks start at
    // multiples of their size, so twice the block leaves room for an aligned one.
    desired = std::max(2 * usable, usable + 2 * g);
  } else if (t > 0) {
    // Filling up the trailing region is enough only if its missing part exceeds two blocks. With h
    // = 128, t = 64 and f = 2, a block of 16 pages compares 32 < 64 and gives 3 full regions; a
    // block of 32 compares 64 < 64 and gives 4.
    desired = 2 * g < (h - t) * p ? (f + 1) * h * p : (f + 2) * h * p;
  } else {
    // A whole new region is enough here, because allocate_helper has already refused orders that
    // no region can hold.
    desired = (f + 1) * h * p;
  }
  const DatabaseLayout layout = header.layout();
  const DatabaseLayout new_layout = DatabaseLayout::calculate(desired, static_cast<std::uint32_t>(h), page_size_);
  OSKEL_ASSERT_MSG(new_layout.len() >= layout.len(), "assertion failed: new_layout.len() >= layout.len()");
  // Tested before the resize, so a full database leaves the file and the state unchanged.
  if (new_layout.num_regions() > MAX_REGIONS) {
    return tl::unexpected(StorageError::io(IoError::of(IoError::Kind::InvalidInput, "database file is full")));
  }
  if (auto r = storage_.resize(new_layout.len()); !r) {
    // After a failed resize the file's length is in doubt. The flag makes
    // rollback_uncommitted_writes refuse from now on.
    needs_recovery_.store(true, std::memory_order_release);
    return r;
  }
  // The allocators and the header learn of the new space only once the file has it, so no page is
  // handed out past the end.
  state.allocators.resize_to(new_layout);
  set_layout(state, new_layout);
  return {};
}

// Keeps the header and the atomic length in step. checked_page_range reads only the atomic, so a
// change to the header alone would make it refuse the new pages.
void TransactionalMemory::set_layout(InMemoryState& state, const DatabaseLayout& layout) {
  state.header.set_layout(layout);
  layout_len_.store(layout.len(), std::memory_order_release);
}

tl::expected<PageMut, StorageError> TransactionalMemory::allocate_helper(std::size_t len, bool lowest,
                                                                         bool transactional) {
  // Rounds up to whole pages, then to a power of two: with 4096-byte pages, 10000 bytes need 3
  // pages and get an order 2 block of 16384 bytes.
  const std::uint64_t pages = (std::uint64_t{len} + page_size_ - 1) / page_size_;
  const std::uint8_t order = order_for_pages(pages);
  std::lock_guard lock(state_mutex_);
  InMemoryState& state = *state_;
  if (order > state.allocators.region_allocators.front().max_order()) {
    // Larger than the largest block a region can hold, even after growth.
    return tl::unexpected(StorageError::io(IoError::of(
        IoError::Kind::InvalidInput, "page of " + std::to_string(len) + " bytes exceeds the region size")));
  }
  auto page = find_free_page(state, order, lowest);
  if (!page) {
    if (auto r = grow(state, order); !r) return tl::unexpected(r.error());
    page = find_free_page(state, order, lowest);
    OSKEL_ASSERT(page.has_value());
  }
  // Recorded before the write that may fail, so a rollback still frees a page the caller did not
  // receive. Allocations that are not transactional stay out of the set, and a rollback leaves
  // them alone.
  if (transactional) allocated_since_commit_.insert(*page);
  const auto [start, end] = page_range(*page);
  auto mem = storage_.write(start, end - start, true);
  if (!mem) return tl::unexpected(mem.error());
  return PageMut(*page, std::move(*mem));
}

tl::expected<PageMut, StorageError> TransactionalMemory::allocate(std::size_t len, PageTrackerPolicy& tracker) {
  auto page = allocate_helper(len, false, true);
  // Only a page that was really delivered enters the caller's tracker, and this happens after the
  // lock is released.
  if (page) tracker.insert(page->get_page_number());
  return page;
}

// The page is recorded for rollback but enters no PageTrackerPolicy, so a caller that keeps one
// has to add it.
tl::expected<PageMut, StorageError> TransactionalMemory::allocate_lowest(std::size_t len) {
  return allocate_helper(len, true, true);
}

// ---- freeing ---------------------------------------------------------------

void TransactionalMemory::free_locked(InMemoryState& state, PageNumber page) {
  // Expects state_mutex_ to be held and the page to be allocated, and checks neither. Besides
  // giving the block back, it lifts the full mark that find_free_page may have set for this order;
  // otherwise the region could be passed over.
  state.allocators.region_allocators[page.region].free(page.page_index, page.page_order);
  state.allocators.region_tracker.mark_free(page.page_order, page.region);
  const auto [start, end] = page_range(page);
  // Drop both cached copies so the freed page's bytes never reach the file.
  storage_.discard(start, end - start);
}

void TransactionalMemory::free(PageNumber page, PageTrackerPolicy& tracker) {
  tracker.remove(page);
  std::lock_guard lock(state_mutex_);
  // Pages from an earlier commit are not in the set, and for them this does nothing.
  allocated_since_commit_.erase(page);
  free_locked(*state_, page);
}

// Frees a page named by a stored record. The number is checked against the allocators first, so a
// bad record comes back as an error and does not reach free_locked.
tl::expected<void, StorageError> TransactionalMemory::free_recorded(PageNumber page) {
  std::lock_guard lock(state_mutex_);
  const auto& allocators = state_->allocators.region_allocators;
  // Each test makes the next one possible: the region must exist before its allocator is asked,
  // the order must be in range before it is used as a shift, and the block must lie inside the
  // region before is_allocated looks it up.
  const bool allocated = page.region < allocators.size() && page.page_order <= allocators[page.region].max_order() &&
                         ((std::uint64_t{page.page_index} + 1) << page.page_order) <= allocators[page.region].len() &&
                         allocators[page.region].is_allocated(page.page_index, page.page_order);
  if (!allocated) {
    return tl::unexpected(StorageError::corrupted("freed-page record lists page " + page.debug() +
                                                  ", which is not an allocated page"));
  }
  allocated_since_commit_.erase(page);
  free_locked(*state_, page);
  return {};
}

bool TransactionalMemory::free_if_uncommitted(PageNumber page, PageTrackerPolicy& tracker) {
  std::lock_guard lock(state_mutex_);
  // The test and the free share one lock. A page not recorded since the last commit is kept and
  // false comes back, because committed data may still refer to it.
  if (!allocated_since_commit_.erase(page)) return false;
  tracker.remove(page);
  free_locked(*state_, page);
  return true;
}

// Enters a page already in use into the allocators; a second entry for the same space is an error.
// The region tracker is not updated, which find_free_page makes up for by marking regions full on
// a miss. The page also stays out of allocated_since_commit_, so a rollback keeps it.
tl::expected<void, StorageError> TransactionalMemory::mark_page_allocated(PageNumber page) {
  std::lock_guard lock(state_mutex_);
  auto& allocators = state_->allocators.region_allocators;
  if (page.region >= allocators.size() || !allocators[page.region].can_record_alloc(page.page_index, page.page_order)) {
    return tl::unexpected(StorageError::corrupted("page " + page.debug() + " is outside the file or used twice"));
  }
  allocators[page.region].record_alloc(page.page_index, page.page_order);
  return {};
}

// Gives back the allocations made since the last commit and drops their cached bytes. It does not
// undo growth: a file enlarged by grow keeps its new length and layout.
tl::expected<void, StorageError> TransactionalMemory::rollback_uncommitted_writes() {
  // After a latched failure the allocators are left as they are: the next
  // open rebuilds them from the last good commit.
  if (needs_recovery_.load(std::memory_order_acquire)) return tl::unexpected(StorageError::previous_io());
  std::lock_guard lock(state_mutex_);
  InMemoryState& state = *state_;
  allocated_since_commit_.for_each([&](PageNumber page) {
    state.allocators.region_tracker.mark_free(page.page_order, page.region);
    state.allocators.region_allocators[page.region].free(page.page_index, page.page_order);
    const auto [start, end] = page_range(page);
    storage_.discard(start, end - start);
  });
  // Without this, the next rollback would free the same pages a second time.
  allocated_since_commit_.clear();
  return {};
}

// Adds up all regions under one lock, so the sum belongs to a single moment.
tl::expected<std::uint64_t, StorageError> TransactionalMemory::count_free_pages() {
  std::lock_guard lock(state_mutex_);
  std::uint64_t n = 0;
  for (const auto& a : state_->allocators.region_allocators) n += a.count_free_pages();
  return n;
}

// Takes the lock separately from count_free_pages, so the two numbers need not match if pages are
// allocated or freed between the calls.
tl::expected<std::uint64_t, StorageError> TransactionalMemory::count_allocated_pages() {
  std::lock_guard lock(state_mutex_);
  std::uint64_t n = 0;
  for (const auto& a : state_->allocators.region_allocators) n += a.count_allocated_pages();
  return n;
}

}  // namespace oskel::tree_store::page_store

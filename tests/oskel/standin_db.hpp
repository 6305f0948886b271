#pragma once

// A small stand-in for the database layer, enough to drive the page store the
// way the layers above do: every commit writes a root page that lists the
// commit's data pages (with the transaction that wrote each) and the pages it
// no longer uses but has not freed yet. Pages dropped by a commit are freed
// only after a later durable commit, so the previous durable commit stays
// whole on disk, as the engine's freed-page bookkeeping guarantees.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "oskel/tree_store/page_store/codec.hpp"
#include "oskel/tree_store/page_store/page_manager.hpp"
#include "oskel/tree_store/page_store/xxh3.hpp"

namespace oskel::testing {

using tree_store::BtreeHeader;
using namespace tree_store::page_store;

struct DataPage {
  PageNumber page;
  TransactionId writer = 0;
  friend bool operator==(const DataPage&, const DataPage&) = default;
};

//! What one commit holds.
struct Snapshot {
  TransactionId id = 0;
  std::vector<DataPage> live;
  std::vector<PageNumber> pending;  // dropped, not yet freed
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

inline void PrintTo(const Snapshot& s, std::ostream* os) {
  *os << "{id " << s.id << " live";
  for (const auto& d : s.live) *os << " " << d.page.debug() << "@" << d.writer;
  *os << " pending";
  for (const auto& p : s.pending) *os << " " << p.debug();
  *os << "}";
}

inline constexpr std::uint64_t ROOT_MAGIC = 0x746f6f722d6e6973ULL;

inline void fill_data_page(std::span<std::uint8_t> mem, PageNumber page, TransactionId writer) {
  std::fill(mem.begin(), mem.end(), static_cast<std::uint8_t>(writer * 31 + page.page_index));
  put_u64(mem.data(), page.to_u64());
  put_u64(mem.data() + 8, writer);
}

inline bool data_page_ok(std::span<const std::uint8_t> mem, const DataPage& d) {
  if (get_u64(mem.data()) != d.page.to_u64() || get_u64(mem.data() + 8) != d.writer) return false;
  const auto fill = static_cast<std::uint8_t>(d.writer * 31 + d.page.page_index);
  return std::all_of(mem.begin() + 16, mem.end(), [&](std::uint8_t b) { return b == fill; });
}

//! Decodes a root page; nothing on a bad shape.
inline std::optional<Snapshot> decode_root(std::span<const std::uint8_t> mem) {
  if (mem.size() < 24 || get_u64(mem.data()) != ROOT_MAGIC) return std::nullopt;
  Snapshot s;
  s.id = get_u64(mem.data() + 8);
  const std::uint32_t live = get_u32(mem.data() + 16);
  const std::uint32_t pending = get_u32(mem.data() + 20);
  if (24 + std::uint64_t{live} * 16 + std::uint64_t{pending} * 8 > mem.size()) return std::nullopt;
  std::size_t at = 24;
  for (std::uint32_t i = 0; i < live; ++i, at += 16) {
    s.live.push_back({PageNumber::from_u64(get_u64(mem.data() + at)), get_u64(mem.data() + at + 8)});
  }
  for (std::uint32_t i = 0; i < pending; ++i, at += 8) s.pending.push_back(PageNumber::from_u64(get_u64(mem.data() + at)));
  return s;
}

inline std::uint64_t pages_of(PageNumber p) { return std::uint64_t{1} << p.page_order; }

class StandinDb {
 public:
  struct Options {
    std::size_t page_size = 4096;
    std::optional<std::uint64_t> region_size;
    bool format3 = false;
    std::size_t read_cache = 1 << 20;
    std::size_t write_buffer = 1 << 20;
  };

  //! Opens (creating when empty), repairs when needed, and makes the store
  //! writable, as the database layer does.
  static tl::expected<std::unique_ptr<StandinDb>, std::string> open(std::unique_ptr<db::StorageBackend> backend,
                                                                    const Options& options) {
    auto mem = TransactionalMemory::create(std::move(backend), true, options.page_size, options.region_size,
                                           options.read_cache, options.write_buffer, options.format3);
    if (!mem) return tl::unexpected(mem.error().to_string());
    std::unique_ptr<StandinDb> db(new StandinDb(std::move(*mem)));
    auto needs = db->mem_->needs_repair();
    if (!needs) return tl::unexpected(needs.error().to_string());
    if (*needs || db->mem_->file_format() == FILE_FORMAT_VERSION3) {
      if (auto r = db->repair(); !r) return tl::unexpected(r.error());
    }
    if (auto r = db->mem_->begin_writable(); !r) return tl::unexpected(r.error().to_string());
    auto snap = db->read_snapshot();
    if (!snap) return tl::unexpected(snap.error());
    db->committed_ = *snap;
    return db;
  }

  //! The database's closing commit: an empty durable two-phase commit, so
  //! that a pending non-durable commit becomes durable before the page store
  //! marks the file clean.
  ~StandinDb() {
    if (mem_->storage_failure()) return;
    const TransactionId id = next_id_++;
    (void)mem_->commit(mem_->get_data_root(), mem_->get_system_root(), mem_->get_freed_root(), id, false, true);
  }
  StandinDb(const StandinDb&) = delete;
  StandinDb& operator=(const StandinDb&) = delete;

  TransactionalMemory& mem() { return *mem_; }
  const Snapshot& committed() const { return committed_; }
  bool repaired() const { return repaired_; }
  //! The durable commit that failed, if the last one did.
  const std::optional<Snapshot>& failed_attempt() const { return attempt_; }

  //! The snapshot named by the latest commit's data root, checked against
  //! its checksum and every data page against its content.
  tl::expected<Snapshot, std::string> read_snapshot() {
    const auto root = mem_->get_data_root();
    if (!root) return Snapshot{};
    auto page = mem_->get_page(root->root);
    if (!page) return tl::unexpected(page.error().to_string());
    if (hash128_with_seed(page->memory(), 0) != root->checksum) return tl::unexpected(std::string("root checksum"));
    auto snap = decode_root(page->memory());
    if (!snap) return tl::unexpected(std::string("root shape"));
    for (const auto& d : snap->live) {
      auto data = mem_->get_page(d.page);
      if (!data) return tl::unexpected(data.error().to_string());
      if (!data_page_ok(data->memory(), d)) return tl::unexpected("data page " + d.page.debug());
    }
    return *snap;
  }

  //! One write transaction: frees what earlier commits dropped (once a
  //! durable commit lies between), writes `add` new pages of the given
  //! orders, drops the live pages at the given positions, and commits.
  enum class Durability { NonDurable, Durable, TwoPhase };
  tl::expected<void, StorageError> transaction(const std::vector<std::uint8_t>& add,
                                               const std::vector<std::size_t>& drop, Durability durability) {
    const TransactionId id = next_id_++;
    Snapshot next = committed_;
    next.id = id;
    auto ignore = PageTrackerPolicy::ignore();
    if (last_was_durable_) {
      for (const auto p : next.pending) mem_->free(p, ignore);
      next.pending.clear();
    }
    for (const auto order : add) {
      auto page = mem_->allocate(mem_->get_page_size() << order, ignore);
      if (!page) return tl::unexpected(page.error());
      fill_data_page(page->memory_mut(), page->get_page_number(), id);
      next.live.push_back({page->get_page_number(), id});
    }
    std::vector<std::size_t> positions = drop;
    std::sort(positions.rbegin(), positions.rend());
    for (const auto i : positions) {
      if (i >= next.live.size()) continue;
      next.pending.push_back(next.live[i].page);
      next.live.erase(next.live.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (const auto old_root = mem_->get_data_root()) next.pending.push_back(old_root->root);

    std::optional<BtreeHeader> root;
    {
      const std::size_t bytes = 24 + next.live.size() * 16 + next.pending.size() * 8;
      auto page = mem_->allocate(bytes, ignore);
      if (!page) return tl::unexpected(page.error());
      auto m = page->memory_mut();
      std::fill(m.begin(), m.end(), 0);
      put_u64(m.data(), ROOT_MAGIC);
      put_u64(m.data() + 8, id);
      put_u32(m.data() + 16, static_cast<std::uint32_t>(next.live.size()));
      put_u32(m.data() + 20, static_cast<std::uint32_t>(next.pending.size()));
      std::size_t at = 24;
      for (const auto& d : next.live) {
        put_u64(m.data() + at, d.page.to_u64());
        put_u64(m.data() + at + 8, d.writer);
        at += 16;
      }
      for (const auto p : next.pending) {
        put_u64(m.data() + at, p.to_u64());
        at += 8;
      }
      root = BtreeHeader{page->get_page_number(), hash128_with_seed(m, 0), next.live.size()};
    }
    if (durability != Durability::NonDurable) attempt_ = next;
    tl::expected<void, StorageError> r;
    if (durability == Durability::NonDurable) {
      r = mem_->non_durable_commit(root, std::nullopt, std::nullopt, id);
    } else {
      r = mem_->commit(root, std::nullopt, std::nullopt, id, false, durability == Durability::TwoPhase);
    }
    if (!r) return r;
    attempt_.reset();
    committed_ = next;
    last_was_durable_ = durability != Durability::NonDurable;
    return {};
  }

  //! Pages the allocators should hold: the commit's root, live and pending
  //! pages, and the region tracker page of a format-2 file.
  std::uint64_t expected_allocated_pages() {
    std::uint64_t n = 0;
    if (const auto root = mem_->get_data_root()) n += pages_of(root->root);
    for (const auto& d : committed_.live) n += pages_of(d.page);
    for (const auto p : committed_.pending) n += pages_of(p);
    if (mem_->file_format() == FILE_FORMAT_VERSION2) n += 1;
    return n;
  }

 private:
  explicit StandinDb(std::unique_ptr<TransactionalMemory> mem) : mem_(std::move(mem)) {
    next_id_ = *mem_->get_last_committed_transaction_id() + 1;
  }

  // Like the tree checksum walk of a repair: the root and every page below it.
  bool root_ok() { return read_snapshot().has_value(); }

  tl::expected<void, std::string> repair() {
    repaired_ = true;
    if (!root_ok()) {
      if (mem_->used_two_phase_commit()) return tl::unexpected(std::string("Primary is corrupted despite 2-phase commit"));
      mem_->repair_primary_corrupted();
      mem_->clear_read_cache();
      if (!root_ok()) return tl::unexpected(std::string("Failed to repair database. All roots are corrupted"));
    }
    if (auto r = mem_->begin_repair(); !r) return tl::unexpected(r.error().to_string());
    const auto root = mem_->get_data_root();
    if (root) {
      auto page = mem_->get_page(root->root);
      if (!page) return tl::unexpected(page.error().to_string());
      auto snap = decode_root(page->memory());
      if (!snap) return tl::unexpected(std::string("root shape"));
      std::vector<PageNumber> reachable = {root->root};
      for (const auto& d : snap->live) reachable.push_back(d.page);
      reachable.insert(reachable.end(), snap->pending.begin(), snap->pending.end());
      for (const auto p : reachable) {
        if (auto r = mem_->mark_page_allocated(p); !r) return tl::unexpected(r.error().to_string());
      }
    }
    if (auto r = mem_->end_repair(); !r) return tl::unexpected(r.error().to_string());
    const TransactionId id = *mem_->get_last_committed_transaction_id() + 1;
    if (auto r = mem_->commit(root, mem_->get_system_root(), mem_->get_freed_root(), id, false, true); !r) {
      return tl::unexpected(r.error().to_string());
    }
    next_id_ = id + 1;
    return {};
  }

  std::unique_ptr<TransactionalMemory> mem_;
  Snapshot committed_;
  TransactionId next_id_ = 1;
  bool last_was_durable_ = true;
  bool repaired_ = false;
  std::optional<Snapshot> attempt_;
};

}  // namespace oskel::testing

// One pass of compaction: moving the pages of every table towards the start
// of the file.
//
// Candidates are the highest-numbered pages of both tables of tables and of
// every table in them, each with its path from its tree's root. From the
// highest down, each candidate takes the lowest free place of its size; it
// moves only when that place lies lower, and the first candidate that cannot
// move ends the walk. A page that moves takes every page above it on its path
// along (each refers to the next), so those ancestors are moved too, to the
// lowest free place of their size, wherever that is.
//
// The new pages are allocated here and written by the relocation of the
// trees; until then they carry only the page-type byte of the page they
// replace. Pages allocated here belong to the transaction: an error leaves
// them to its rollback.

#include <map>

#include "oskel/invariant.hpp"
#include "oskel/system_types.hpp"
#include "oskel/write_transaction.hpp"

namespace oskel {

using tree_store::HighestPages;
using tree_store::PageOrder;
using tree_store::RelocationMap;
using tree_store::TableType;
using tree_store::page_store::PageNumber;
using tree_store::page_store::PageTrackerPolicy;
using tree_store::page_store::TransactionalMemory;

namespace {

//! At most this many candidates per pass, so a pass's memory stays bounded.
constexpr std::size_t MAX_PAGES_PER_COMPACTION = 1'000'000;

//! Allocates the lowest free page of the length of `old_number` and gives it
//! the old page's type byte.
tl::expected<PageNumber, StorageError> allocate_lower_copy(TransactionalMemory& mem, PageNumber old_number) {
  auto old_page = mem.get_page(old_number);
  if (!old_page) return tl::unexpected(std::move(old_page.error()));
  const auto old_bytes = old_page->memory();
  auto new_page = mem.allocate_lowest(old_bytes.size());
  if (!new_page) return tl::unexpected(std::move(new_page.error()));
  new_page->memory_mut()[0] = old_bytes[0];
  return new_page->get_page_number();
}

}  // namespace

tl::expected<bool, StorageError> WriteTransaction::compact_pages() {
  State& s = live();
  auto progress = compact_steps(s);
  // Half-relocated trees must never be committed.
  if (!progress) s.scope->record_failure(progress.error());
  return progress;
}

tl::expected<bool, StorageError> WriteTransaction::compact_steps(State& s) {
  bool progress = false;
  if (!s.format3()) {
    auto moved = s.mem->relocate_region_tracker();
    if (!moved) return tl::unexpected(std::move(moved.error()));
    progress = *moved;
  }

  // The table of tables first, then the system namespace (the lock order of
  // the transaction); both stay held to the end.
  auto& tables = s.tables->tree();
  std::lock_guard system_lock(s.system_mutex);
  auto& system = s.system_tables->tree();
  s.tables->set_dirty();

  HighestPages candidates;
  if (auto r = tables.highest_index_pages(MAX_PAGES_PER_COMPACTION, candidates); !r) return tl::unexpected(r.error());
  if (auto r = system.highest_index_pages(MAX_PAGES_PER_COMPACTION, candidates); !r) return tl::unexpected(r.error());

  RelocationMap relocations;
  auto ignore = PageTrackerPolicy::ignore();
  for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
    const PageNumber old_number = it->first;
    // Already moved as the ancestor of a higher candidate.
    if (relocations.contains(old_number)) continue;
    auto new_number = allocate_lower_copy(*s.mem, old_number);
    if (!new_number) return tl::unexpected(std::move(new_number.error()));
    if (!PageOrder{}(*new_number, old_number)) {
      // Nothing lower is free for this size: the remaining candidates wait
      // for the next pass.
      s.mem->free(*new_number, ignore);
      break;
    }
    relocations.emplace(old_number, *new_number);
    for (const PageNumber parent : it->second.parents()) {
      if (relocations.contains(parent)) continue;
      auto new_parent = allocate_lower_copy(*s.mem, parent);
      if (!new_parent) return tl::unexpected(std::move(new_parent.error()));
      relocations.emplace(parent, *new_parent);
    }
  }

  if (auto r = tables.relocate_tables(relocations); !r) return tl::unexpected(r.error());
  if (auto r = system.relocate_tables(relocations); !r) return tl::unexpected(r.error());
  return progress || !relocations.empty();
}

tl::expected<bool, StorageError> WriteTransaction::any_persistent_savepoint() const {
  State& s = live();
  std::lock_guard lock(s.system_mutex);
  auto found = s.system_tables->tree().get_table_untyped(std::string(SAVEPOINT_TABLE.name), TableType::Normal);
  if (!found) {
    return tl::unexpected(found.error().into_storage_error_or_corrupted(std::string(SYSTEM_TABLE_CORRUPTED)));
  }
  return *found && (*found)->length() != 0;
}

}  // namespace oskel

// Restoring a savepoint: the user tables go back to the commit the savepoint
// captured. The system tables and the legacy freed tree only move forward;
// what is rewound is the record of pages freed since the savepoint, so that
// pages the restored tables use again are never released, while pages
// allocated since then that nothing uses any more are queued for release
// (or freed at once when this transaction allocated them).
//
//   format 3: "data_pages_unreachable" entries after the savepoint go; the
//             pages "data_pages_allocated" lists after it are queued.
//   format 2: the legacy freed tree keeps, of its entries after the
//             savepoint, only pages of the savepoint's own system and freed
//             trees; every page allocated since the savepoint's allocator
//             states that no current tree uses and that is not already
//             queued is queued (or freed at once).
//
// The restore starts the user tables over: roots staged by tables closed
// earlier in the transaction, the pages it allocated for them and the pages
// it queued for release are dropped first, so no committed table can refer
// to a released page and a second restore queues nothing twice.

#include <map>
#include <unordered_set>

#include "oskel/invariant.hpp"
#include "oskel/system_types.hpp"
#include "oskel/tree_store/freed_tree_records.hpp"
#include "oskel/tree_store/multimap_tree_walks.hpp"
#include "oskel/tree_store/page_store/buddy_allocator.hpp"
#include "oskel/tree_store/tree_walks.hpp"
#include "oskel/write_transaction.hpp"

namespace oskel {

using tree_store::BtreeHeader;
using tree_store::FreedTableKey;
using tree_store::KeyRange;
using tree_store::PagePath;
using tree_store::TableTree;
using tree_store::TableTreeMut;
using tree_store::TableType;
using tree_store::TableTypes;
using tree_store::page_store::BuddyAllocator;
using tree_store::page_store::FILE_FORMAT_VERSION3;
using tree_store::page_store::PageHint;
using tree_store::page_store::PageNumber;
using tree_store::page_store::PageTrackerPolicy;

namespace {

constexpr std::size_t LEGACY_PAGES_PER_ENTRY = 100;

using PageSet = std::unordered_set<PageNumber>;

tree_store::TreeLayout freed_tree_layout() {
  return tree_store::TreeLayout{FreedTableKey::WIDTH, std::nullopt, &FreedTableKey::compare};
}

tree_store::PageVisitor collect_into(PageSet& pages) {
  return [&pages](const PagePath& path) -> tl::expected<void, StorageError> {
    pages.insert(path.current_page());
    return {};
  };
}

//! A system table of the savepoint's commit that must be empty there.
tl::expected<void, StorageError> expect_empty(const TableTree& tables, std::string_view name,
                                              std::string_view message) {
  auto found = tables.get_table(std::string(name), TableType::Normal,
                                TableTypes::of<Value<TransactionIdWithPagination>, Value<PageList>>());
  if (!found) return tl::unexpected(std::move(found.error()).into_storage_error_or_corrupted(std::string(message)));
  if (*found && (*found)->root()) {
    return tl::unexpected(StorageError::corrupted(std::string(message) + ": a format 2 savepoint holds entries in '" +
                                                  std::string(name) + "'"));
  }
  return {};
}

}  // namespace

tl::expected<void, SavepointError> WriteTransaction::restore_savepoint(const Savepoint& savepoint) {
  State& s = live();
  // A savepoint of another database, one no longer valid, one of another
  // file format (upgrades are refused while savepoints exist) or a table
  // still open: refused, nothing changed.
  if (!savepoint.belongs_to(*s.tracker) || !s.tracker->is_valid_savepoint(savepoint.id()) ||
      savepoint.version() != s.mem->get_version() || s.tables->any_open()) {
    return tl::unexpected(SavepointError::invalid_savepoint());
  }
  if (s.durability != CommitDurability::Sync) {
    // The later persistent savepoints could not be deleted: refuse now,
    // before anything changes, rather than half way.
    auto stored = list_persistent_savepoints();
    if (!stored) return tl::unexpected(SavepointError(std::move(stored.error())));
    if (!stored->empty() && stored->back() > savepoint.id()) return tl::unexpected(SavepointError::invalid_savepoint());
  }
  s.scope->dirty = true;
  auto restored = s.format3() ? restore_format3(s, savepoint) : restore_format2(s, savepoint);
  if (!restored) {
    // Half restored: the transaction may not commit.
    s.scope->record_failure(restored.error());
    return tl::unexpected(SavepointError(std::move(restored.error())));
  }
  s.tracker->invalidate_savepoints_after(savepoint.id());

  auto stored = list_persistent_savepoints();
  if (!stored) {
    s.scope->record_failure(stored.error());
    return tl::unexpected(SavepointError(std::move(stored.error())));
  }
  for (const SavepointId id : *stored) {
    if (id <= savepoint.id()) continue;
    auto deleted = delete_persistent_savepoint(id);
    if (!deleted) {
      if (deleted.error().kind() == SavepointError::Kind::Storage) s.scope->record_failure(deleted.error().storage());
      return tl::unexpected(std::move(deleted.error()));
    }
  }
  return {};
}

void WriteTransaction::restart_user_tables(State& s, std::optional<BtreeHeader> root) {
  // The pages this transaction allocated for user tables: after the restore
  // nothing reaches them.
  std::vector<PageNumber> own;
  bool tracking = false;
  {
    std::lock_guard lock(s.allocated_pages->mutex);
    tracking = s.allocated_pages->policy.state() == PageTrackerPolicy::State::Tracking;
    if (tracking) {
      auto tracked = s.allocated_pages->policy.close();
      own.assign(tracked.begin(), tracked.end());
      s.allocated_pages->policy = PageTrackerPolicy::new_tracking();
    }
  }
  if (!tracking && s.format3()) {
    // Untracked: find them in the tables as this transaction left them.
    PageSet reached;
    if (s.tables->tree().visit_all_pages(collect_into(reached))) own.assign(reached.begin(), reached.end());
  }
  // (Format 2 frees them with the other pages allocated since the savepoint.)
  auto ignore = PageTrackerPolicy::ignore();
  for (const PageNumber page : own) (void)s.mem->free_if_uncommitted(page, ignore);
  {
    // Committed pages replaced earlier in the transaction: whether each is
    // released is decided anew against the restored tables.
    std::lock_guard lock(s.freed_pages->mutex);
    s.freed_pages->pages.clear();
  }
  // The staged roots go with the old table of tables.
  s.tables.reset();
  s.tables.emplace(s.scope,
                   TableTreeMut(root, s.guard, s.mem, s.freed_pages, s.allocated_pages,
                                tree_store::multimap_tree_walks()),
                   s.freed_pages, s.allocated_pages);
}

tl::expected<void, StorageError> WriteTransaction::restore_format3(State& s, const Savepoint& savepoint) {
  const TransactionId t = savepoint.transaction_id();
  const auto after = Value<TransactionIdWithPagination>::as_bytes(TransactionIdWithPagination{t + 1, 0});
  restart_user_tables(s, savepoint.record().data_root());

  std::lock_guard system_lock(s.system_mutex);
  {
    // User pages freed after the savepoint: reachable again, or allocated
    // after it (and queued below).
    auto table = s.system_tables->open_system_table(DATA_FREED_TABLE);
    if (!table) return tl::unexpected(std::move(table.error()));
    std::vector<TransactionIdWithPagination> keys;
    {
      auto range = table->range(KeyRange::from(after));
      if (!range) return tl::unexpected(std::move(range.error()));
      while (auto item = range->next()) {
        if (!*item) return tl::unexpected(std::move(item->error()));
        auto key = Value<TransactionIdWithPagination>::from_bytes((*item)->first.bytes());
        if (!key) return tl::unexpected(std::move(key.error()));
        keys.push_back(*key);
      }
    }
    for (const auto& key : keys) {
      if (auto removed = table->remove(key); !removed) return tl::unexpected(std::move(removed.error()));
    }
  }
  {
    std::lock_guard freed_lock(s.freed_tree_mutex);
    const auto root = s.freed_tree->get_root();
    if (root && root->length != 0) {
      return tl::unexpected(StorageError::corrupted("File format 3 database holds entries in the legacy freed tree"));
    }
  }
  // Pages user tables allocated after the savepoint, each queued once.
  auto table = s.system_tables->open_system_table(DATA_ALLOCATED_TABLE);
  if (!table) return tl::unexpected(std::move(table.error()));
  auto range = table->range(KeyRange::from(after));
  if (!range) return tl::unexpected(std::move(range.error()));
  PageSet queued;
  std::vector<PageNumber> pages;
  while (auto item = range->next()) {
    if (!*item) return tl::unexpected(std::move(item->error()));
    auto list = PageList::from_bytes((*item)->second.bytes());
    if (!list) return tl::unexpected(std::move(list.error()));
    for (std::size_t i = 0; i < list->len(); ++i) {
      const PageNumber page = list->get(i);
      if (queued.insert(page).second) pages.push_back(page);
    }
  }
  std::lock_guard lock(s.freed_pages->mutex);
  s.freed_pages->pages.insert(s.freed_pages->pages.end(), pages.begin(), pages.end());
  return {};
}

tl::expected<void, StorageError> WriteTransaction::restore_format2(State& s, const Savepoint& savepoint) {
  const auto& record = savepoint.record();
  const TransactionId t = savepoint.transaction_id();

  // Every page of the savepoint's system tables and legacy freed tree.
  auto old_system = TableTree::create(record.system_root(), PageHint::None, s.guard, s.mem,
                                      tree_store::multimap_tree_walks());
  if (!old_system) return tl::unexpected(std::move(old_system.error()));
  auto old_freed = tree_store::Btree::create(record.freed_root(), PageHint::None, s.guard, s.mem, freed_tree_layout());
  if (!old_freed) return tl::unexpected(std::move(old_freed.error()));
  PageSet old_pages;
  if (auto r = old_system->visit_all_pages(collect_into(old_pages)); !r) return r;
  if (auto r = tree_store::UntypedBtree(record.freed_root(), *s.mem, FreedTableKey::WIDTH, std::nullopt)
                   .visit_all_pages(collect_into(old_pages));
      !r) {
    return r;
  }

  restart_user_tables(s, record.data_root());

  std::lock_guard system_lock(s.system_mutex);
  std::lock_guard freed_lock(s.freed_tree_mutex);
  auto& freed_tree = *s.freed_tree;
  {
    // Of the records after the savepoint, keep only pages of the
    // savepoint's own system and freed trees: those trees are not rolled
    // back, so their replaced pages still wait for release.
    std::map<TransactionId, std::vector<PageNumber>> kept;
    std::vector<std::array<std::uint8_t, FreedTableKey::WIDTH>> keys;
    {
      const auto from = FreedTableKey{t + 1, 0}.to_bytes();
      auto range = freed_tree.range(KeyRange::from(from));
      if (!range) return tl::unexpected(std::move(range.error()));
      while (auto item = range->next()) {
        if (!*item) return tl::unexpected(std::move(item->error()));
        auto key = FreedTableKey::from_bytes((*item)->key_bytes());
        if (!key) return tl::unexpected(std::move(key.error()));
        auto list = tree_store::FreedPageList::from_bytes((*item)->value_bytes());
        if (!list) return tl::unexpected(std::move(list.error()));
        auto& pages = kept[key->transaction_id];
        for (std::size_t i = 0; i < list->len(); ++i) {
          if (old_pages.contains(list->get(i))) pages.push_back(list->get(i));
        }
        keys.push_back(key->to_bytes());
      }
    }
    for (const auto& key : keys) {
      if (auto removed = freed_tree.remove(key); !removed) return tl::unexpected(std::move(removed.error()));
    }
    for (auto& [transaction, pages] : kept) {
      for (std::uint64_t pagination = 0; !pages.empty(); ++pagination) {
        const std::size_t n = std::min(LEGACY_PAGES_PER_ENTRY, pages.size());
        auto slot = freed_tree.insert_reserve(
            FreedTableKey{transaction, pagination}.to_bytes(),
            static_cast<std::uint32_t>(tree_store::FreedPageList::required_bytes(LEGACY_PAGES_PER_ENTRY)),
            &tree_store::FreedPageList::initialize);
        if (!slot) return tl::unexpected(std::move(slot.error()));
        tree_store::PageListMut value(slot->as_mut());
        for (auto it = pages.end() - static_cast<std::ptrdiff_t>(n); it != pages.end(); ++it) {
          if (auto pushed = value.push_back(*it); !pushed) return pushed;
        }
        pages.resize(pages.size() - n);
      }
    }
  }

  // Every page the system tables and the legacy freed tree use now.
  PageSet current_pages;
  if (auto r = s.system_tables->tree().visit_all_pages(collect_into(current_pages)); !r) return r;
  if (auto r = freed_tree.visit_all_pages(collect_into(current_pages)); !r) return r;

  // The allocators as the savepoint saw them, with the pages released since
  // then freed: the records below the oldest one left were all released.
  std::vector<BuddyAllocator> old_allocators;
  for (const auto& state : record.regional_allocators()) {
    auto allocator = BuddyAllocator::from_savepoint_state(state);
    if (!allocator) return tl::unexpected(std::move(allocator.error()));
    old_allocators.push_back(std::move(*allocator));
  }
  TransactionId oldest_unprocessed = s.transaction_id;
  {
    auto range = freed_tree.range(KeyRange::all());
    if (!range) return tl::unexpected(std::move(range.error()));
    if (auto first = range->next()) {
      if (!*first) return tl::unexpected(std::move(first->error()));
      auto key = FreedTableKey::from_bytes((*first)->key_bytes());
      if (!key) return tl::unexpected(std::move(key.error()));
      oldest_unprocessed = key->transaction_id;
    }
  }
  {
    const auto bound = FreedTableKey{oldest_unprocessed, 0}.to_bytes();
    auto range = old_freed->range(KeyRange::up_to(bound, false));
    if (!range) return tl::unexpected(std::move(range.error()));
    while (auto item = range->next()) {
      if (!*item) return tl::unexpected(std::move(item->error()));
      auto list = tree_store::FreedPageList::from_bytes((*item)->value_bytes());
      if (!list) return tl::unexpected(std::move(list.error()));
      for (std::size_t i = 0; i < list->len(); ++i) {
        const PageNumber page = list->get(i);
        const bool allocated =
            page.region < old_allocators.size() && page.page_order <= old_allocators[page.region].max_order() &&
            ((std::uint64_t{page.page_index} + 1) << page.page_order) <= old_allocators[page.region].len() &&
            old_allocators[page.region].is_allocated(page.page_index, page.page_order);
        if (!allocated) {
          return tl::unexpected(StorageError::corrupted("savepoint's freed tree lists page " + page.debug() +
                                                        ", which its allocator state holds as free"));
        }
        old_allocators[page.region].free(page.page_index, page.page_order);
      }
    }
  }
  if (auto r = expect_empty(*old_system, DATA_FREED_TABLE.name, "Data freed table is corrupted"); !r) return r;
  if (auto r = expect_empty(*old_system, SYSTEM_FREED_TABLE.name, "System freed table is corrupted"); !r) return r;

  // Pages already queued for release in this transaction.
  PageSet pending;
  for (const auto& list : {s.legacy_freed_pages, s.post_commit_frees, s.freed_pages, s.system_freed_pages}) {
    std::lock_guard lock(list->mutex);
    pending.insert(list->pages.begin(), list->pages.end());
  }
  std::vector<PageNumber> queue;
  {
    std::lock_guard tracker_lock(s.allocated_pages->mutex);
    for (const PageNumber page : s.mem->pages_allocated_since_raw_state(old_allocators)) {
      if (pending.contains(page) || current_pages.contains(page)) continue;
      if (s.mem->uncommitted(page)) {
        s.mem->free(page, s.allocated_pages->policy);
      } else {
        queue.push_back(page);
      }
    }
  }
  std::lock_guard lock(s.legacy_freed_pages->mutex);
  s.legacy_freed_pages->pages.insert(s.legacy_freed_pages->pages.end(), queue.begin(), queue.end());
  return {};
}

}  // namespace oskel

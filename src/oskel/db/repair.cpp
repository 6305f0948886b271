#include "oskel/db/repair.hpp"

#include <string>
#include <utility>

#include "oskel/db/allocator_state_tree.hpp"
#include "oskel/invariant.hpp"
#include "oskel/system_types.hpp"
#include "oskel/tree_store/freed_tree_records.hpp"
#include "oskel/tree_store/table_tree.hpp"
#include "oskel/tree_store/tree_walks.hpp"

namespace oskel::db {

namespace {

using tree_store::BtreeHeader;
using tree_store::FreedPages;
using tree_store::FreedPagesRef;
using tree_store::AllocatedPages;
using tree_store::AllocatedPagesRef;
using tree_store::page_store::PageHint;
using tree_store::page_store::PageTrackerPolicy;

//! Trees opened here belong to no transaction.
const tree_store::TransactionGuardRef DETACHED = nullptr;

//! The legacy freed tree: 16-byte keys, page lists of any length.
const tree_store::TreeLayout FREED_TREE_LAYOUT{tree_store::FreedTableKey::WIDTH, std::nullopt,
                                               &tree_store::FreedTableKey::compare};

FreedPagesRef new_freed_pages() { return std::make_shared<FreedPages>(); }
AllocatedPagesRef new_tracker() { return std::make_shared<AllocatedPages>(PageTrackerPolicy::ignore()); }

//! Calls the callback at `progress`; true when it asked to abort.
bool report(const Builder::RepairCallback& callback, double progress) {
  RepairSession session(progress);
  if (callback) callback(session);
  return session.aborted();
}

tl::expected<void, StorageError> mark_page(const MemoryRef& mem, const tree_store::PagePath& path) {
  return mem->mark_page_allocated(path.current_page());
}

//! Marks every page that the values of the page-list tree `tree` list.
template <class List>
tl::expected<void, StorageError> mark_listed_pages(const tree_store::Btree& tree, const MemoryRef& mem) {
  auto iter = tree.range(tree_store::KeyRange::all());
  if (!iter) return tl::unexpected(std::move(iter.error()));
  while (auto item = iter->next()) {
    if (!item->has_value()) return tl::unexpected(std::move(item->error()));
    // The list checks its count against its bytes: a count the value cannot
    // hold only comes from a damaged file and is Corrupted.
    auto list = List::from_bytes((*item)->value_bytes());
    if (!list) return tl::unexpected(std::move(list.error()));
    for (std::size_t i = 0; i < list->len(); ++i) {
      if (auto marked = mem->mark_page_allocated(list->get(i)); !marked) return marked;
    }
  }
  return {};
}

//! Every page of the legacy freed tree and every page its values list.
tl::expected<void, StorageError> mark_freed_tree_v1(const std::optional<BtreeHeader>& freed_root,
                                                    const MemoryRef& mem) {
  if (!freed_root) return {};
  auto own = tree_store::UntypedBtree(freed_root, *mem, FREED_TREE_LAYOUT.key_width, FREED_TREE_LAYOUT.value_width)
                 .visit_all_pages([&](const tree_store::PagePath& path) { return mark_page(mem, path); });
  if (!own) return own;
  auto tree = tree_store::Btree::create(freed_root, PageHint::None, DETACHED, mem, FREED_TREE_LAYOUT);
  if (!tree) return tl::unexpected(std::move(tree.error()));
  return mark_listed_pages<tree_store::FreedPageList>(*tree, mem);
}

//! Whether the table of tables under `root` and every table in it verify.
tl::expected<bool, StorageError> verify_tables(const std::optional<BtreeHeader>& root, const MemoryRef& mem,
                                               const MultimapWalksRef& multimap) {
  if (!root) return true;
  auto freed = new_freed_pages();
  tl::expected<bool, StorageError> verified = false;
  {
    tree_store::TableTreeMut tables(root, DETACHED, mem, freed, new_tracker(), multimap);
    verified = tables.verify_checksums();
  }
  // Verification reads only; a page put on the freed list is a bug.
  std::lock_guard lock(freed->mutex);
  OSKEL_ASSERT_MSG(freed->pages.empty(), "assertion failed: freed_pages.lock().unwrap().is_empty()");
  return verified;
}

}  // namespace

tl::expected<bool, StorageError> verify_primary_checksums(const MemoryRef& mem, const MultimapWalksRef& multimap) {
  auto data = verify_tables(mem->get_data_root(), mem, multimap);
  if (!data || !*data) return data;
  auto system = verify_tables(mem->get_system_root(), mem, multimap);
  if (!system || !*system) return system;
  if (const auto freed_root = mem->get_freed_root()) {
    return tree_store::RawBtree(freed_root, FREED_TREE_LAYOUT.key_width, FREED_TREE_LAYOUT.value_width, *mem)
        .verify_checksum();
  }
  return true;
}

tl::expected<void, StorageError> mark_tables_recursive(const BtreeHeader& root, const MemoryRef& mem,
                                                       const MultimapWalksRef& multimap) {
  auto tables = tree_store::TableTree::create(root, PageHint::None, DETACHED, mem, multimap);
  if (!tables) return tl::unexpected(std::move(tables.error()));
  // The table of tables' own pages first, then every table's, value
  // subtrees of multimap tables included.
  return tables->visit_all_pages([&](const tree_store::PagePath& path) { return mark_page(mem, path); });
}

tl::expected<void, StorageError> mark_freed_tree_v2(const std::optional<BtreeHeader>& system_root,
                                                    const std::string& name, const MemoryRef& mem) {
  auto tables = tree_store::TableTree::create(system_root, PageHint::None, DETACHED, mem);
  if (!tables) return tl::unexpected(std::move(tables.error()));
  auto def = tables->get_table(name, tree_store::TableType::Normal,
                               tree_store::TableTypes::of<Value<TransactionIdWithPagination>, Value<PageList>>());
  if (!def) {
    switch (def.error().kind()) {
      case tree_store::TableError::Kind::TableDoesNotExist:
        return {};
      case tree_store::TableError::Kind::Storage:
        return tl::unexpected(def.error().storage_error());
      default:
        return tl::unexpected(StorageError::corrupted("Unable to open " + name));
    }
  }
  if (!*def) return {};
  auto tree = tree_store::Btree::create((*def)->root(), PageHint::None, DETACHED, mem,
                                        layout_of<TransactionIdWithPagination, PageList>());
  if (!tree) return tl::unexpected(std::move(tree.error()));
  return mark_listed_pages<PageList>(*tree, mem);
}

tl::expected<std::optional<tree_store::BtreeMut>, StorageError> get_allocator_state_table(const MemoryRef& mem) {
  // A state saved in place is trusted only when the commit that saved it was
  // made in two phases.
  if (!mem->used_two_phase_commit()) return std::optional<tree_store::BtreeMut>();
  auto tables = tree_store::TableTree::create(mem->get_system_root(), PageHint::None, DETACHED, mem);
  if (!tables) return tl::unexpected(std::move(tables.error()));
  auto def = tables->get_table(std::string(ALLOCATOR_STATE_TABLE.name), tree_store::TableType::Normal,
                               tree_store::TableTypes::of<Value<AllocatorStateKey>, Value<Bytes>>());
  if (!def) return tl::unexpected(def.error().into_storage_error_or_corrupted("Unexpected TableError"));
  if (!*def) return std::optional<tree_store::BtreeMut>();
  tree_store::BtreeMut tree((*def)->root(), DETACHED, mem, new_freed_pages(), new_tracker(),
                            allocator_state_layout());
  AllocatorStateTree table(tree);
  auto valid = mem->is_valid_allocator_state(table);
  if (!valid) return tl::unexpected(std::move(valid.error()));
  if (!*valid) return std::optional<tree_store::BtreeMut>();
  return std::optional<tree_store::BtreeMut>(std::move(tree));
}

tl::expected<RepairRoots, DatabaseError> do_repair(const MemoryRef& mem, const Builder::RepairCallback& callback,
                                                   const MultimapWalksRef& multimap) {
  // The walks below go in the order of the trees and reach every page, so
  // the whole file is first asked for front to back in large pieces, instead
  // of read page by page from the disk wherever the walks miss the cache.
  mem->read_ahead_whole_file();
  auto verified = verify_primary_checksums(mem, multimap);
  if (!verified) return tl::unexpected(DatabaseError(std::move(verified.error())));
  if (!*verified) {
    // A two-phase commit made its slot durable before naming it primary:
    // a damaged primary slot cannot be a torn commit.
    if (mem->used_two_phase_commit()) {
      return tl::unexpected(DatabaseError(StorageError::corrupted("Primary is corrupted despite 2-phase commit")));
    }
    if (report(callback, 0.3)) return tl::unexpected(DatabaseError::repair_aborted());
    mem->repair_primary_corrupted();
    mem->clear_read_cache();
    // Both slots of one file carry the same format version (an upgrade
    // rewrites both in two phases); a slot of another version is damage.
    if (mem->get_version() != mem->file_format()) {
      return tl::unexpected(DatabaseError(StorageError::corrupted(
          "The other commit slot has file format version " + std::to_string(mem->get_version()) +
          ", the file has version " + std::to_string(mem->file_format()))));
    }
    verified = verify_primary_checksums(mem, multimap);
    if (!verified) return tl::unexpected(DatabaseError(std::move(verified.error())));
    if (!*verified) {
      return tl::unexpected(
          DatabaseError(StorageError::corrupted("Failed to repair database. All roots are corrupted")));
    }
  }
  if (report(callback, 0.6)) return tl::unexpected(DatabaseError::repair_aborted());

  const RepairRoots roots{mem->get_data_root(), mem->get_system_root(), mem->get_freed_root()};
  const auto fail = [](StorageError e) { return tl::unexpected(DatabaseError(std::move(e))); };
  if (auto r = mem->begin_repair(); !r) return fail(std::move(r.error()));
  if (roots.data_root) {
    if (auto r = mark_tables_recursive(*roots.data_root, mem, multimap); !r) return fail(std::move(r.error()));
  }
  if (auto r = mark_freed_tree_v1(roots.freed_root, mem); !r) return fail(std::move(r.error()));
  if (report(callback, 0.9)) return tl::unexpected(DatabaseError::repair_aborted());
  if (roots.system_root) {
    if (auto r = mark_tables_recursive(*roots.system_root, mem, multimap); !r) return fail(std::move(r.error()));
  }
  for (const auto name : {DATA_FREED_TABLE.name, SYSTEM_FREED_TABLE.name}) {
    if (auto r = mark_freed_tree_v2(roots.system_root, std::string(name), mem); !r) {
      return fail(std::move(r.error()));
    }
  }
  if (auto r = mem->end_repair(); !r) return fail(std::move(r.error()));
  mem->clear_read_cache();
  return roots;
}

}  // namespace oskel::db

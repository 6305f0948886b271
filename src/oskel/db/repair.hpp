#pragma once

// Rebuilding the page store's allocators after a crash, and deciding whether
// a saved allocator state may be loaded instead.
//
// A full repair marks as allocated every page the last good commit reaches:
// the pages of both tables of tables and of every table in them (value
// subtrees of multimap tables included), the pages the freed-page records
// still list, and the legacy freed tree with the pages it lists. Every other
// page ends up free. The repair first checks the primary commit slot and
// falls back to the other slot when the primary one is damaged, unless the
// last commit was made in two phases (then a damaged primary slot means the
// file is corrupt).
//
// Trees opened here belong to no transaction: each gets a detached guard, a
// freed-pages list and a page tracker of its own.
//
// Any error leaves the page store needing repair, so the next open repairs
// again; the repair changes nothing durable before `end_repair`, and the
// caller commits the returned roots.

#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "oskel/db/builder.hpp"
#include "oskel/error.hpp"
#include "oskel/tree_store/btree.hpp"
#include "oskel/tree_store/btree_header.hpp"
#include "oskel/tree_store/multimap_walks.hpp"
#include "oskel/tree_store/page_store/page_manager.hpp"

namespace oskel::db {

using MemoryRef = std::shared_ptr<tree_store::page_store::TransactionalMemory>;
using MultimapWalksRef = std::shared_ptr<const tree_store::MultimapTreeWalks>;

//! The roots of the commit slot a repair settled on, for the caller to commit.
struct RepairRoots {
  std::optional<tree_store::BtreeHeader> data_root, system_root, freed_root;

  friend bool operator==(const RepairRoots&, const RepairRoots&) = default;
};

//! Full repair: verifies the primary commit slot (switching to the other one
//! when it is damaged and the last commit was single-phase), rebuilds every
//! region allocator from the reachable pages and ends the repair in the page
//! store. `callback` is told the progress (0.3 on a slot switch, 0.6, 0.9)
//! and may abort, giving RepairAborted. `multimap` walks the value subtrees
//! of multimap tables; without it a multimap table makes the repair fail.
[[nodiscard]] tl::expected<RepairRoots, DatabaseError> do_repair(const MemoryRef& mem,
                                                                 const Builder::RepairCallback& callback,
                                                                 const MultimapWalksRef& multimap = nullptr);

//! Whether every tree of the primary commit slot verifies: both tables of
//! tables with all their tables, and the legacy freed tree. Absent roots
//! verify; unreadable pages are errors.
[[nodiscard]] tl::expected<bool, StorageError> verify_primary_checksums(const MemoryRef& mem,
                                                                        const MultimapWalksRef& multimap = nullptr);

//! Marks allocated every page of the table of tables under `root` and of
//! every table it lists.
[[nodiscard]] tl::expected<void, StorageError> mark_tables_recursive(const tree_store::BtreeHeader& root,
                                                                     const MemoryRef& mem,
                                                                     const MultimapWalksRef& multimap = nullptr);

//! Marks allocated every page listed in the page-list system table `name`
//! of the system table of tables under `system_root`; an absent table lists
//! nothing.
[[nodiscard]] tl::expected<void, StorageError> mark_freed_tree_v2(const std::optional<tree_store::BtreeHeader>& system_root,
                                                                  const std::string& name, const MemoryRef& mem);

//! A writable tree over the "allocator_state" system table of the latest
//! commit when its saved state may be loaded: the last durable commit was
//! two-phase and the state was saved by that commit. Nothing otherwise.
//! Wrap the tree in an `AllocatorStateTree` to hand it to the page store.
[[nodiscard]] tl::expected<std::optional<tree_store::BtreeMut>, StorageError> get_allocator_state_table(
    const MemoryRef& mem);

}  // namespace oskel::db

/*
 * Gives namespace tests a database with one commit already in it and a write transaction to run on
 * top. Writer opens both table trees from the store's current roots under an id from the tracker,
 * and the test then works through `tables` and `system`. Both commit() and abort() finish in
 * end(), and the destructor aborts a transaction that reached neither. Writer keeps a reference to
 * its NamespaceDb, which must therefore outlive it.
 */
#pragma once

// A database's worth of commits for driving the namespaces: an in-memory
// page store and tracker, and write transactions that hold a user and a
// system namespace and either commit both roots or abort.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "oskel/system_namespace.hpp"
#include "oskel/table_namespace.hpp"
#include "oskel/transaction_tracker.hpp"
#include "oskel/tree_store/multimap_tree_walks.hpp"
#include "tree_fixture.hpp"

namespace oskel::testing {

struct NamespaceDb {
  explicit NamespaceDb(std::size_t page_size = 4096) : mem(memory_store(page_size)) {
    // The tracker below starts from this same id, 1, so that it agrees with the store about the
    // last transaction.
    EXPECT_TRUE(mem->commit(std::nullopt, std::nullopt, std::nullopt, 1, true, false).has_value());
    tracker = std::make_shared<TransactionTracker>(1);
  }

  //! A snapshot's table of tables (user or system), at the latest commit.
  TableTree snapshot(bool system = false) {
    auto tree = TableTree::create(system ? mem->get_system_root() : mem->get_data_root(),
                                  page_store::PageHint::None, nullptr, mem, multimap);
    EXPECT_TRUE(tree.has_value());
    return std::move(*tree);
  }

  std::shared_ptr<TransactionalMemory> mem;
  std::shared_ptr<TransactionTracker> tracker;
  std::shared_ptr<const MultimapTreeWalks> multimap = multimap_tree_walks();
};

struct Writer {
  explicit Writer(NamespaceDb& db)
      : db(db),
        scope(std::make_shared<WriteScope>()),
        freed(std::make_shared<FreedPages>()),
        system_freed(std::make_shared<FreedPages>()),
        allocated(std::make_shared<AllocatedPages>(PageTrackerPolicy::new_tracking())) {
    id = db.tracker->start_write_transaction();
    scope->mem = db.mem;
    scope->tracker = db.tracker;
    // System allocations go to a tracker of their own that ignores them, so `allocated` is handed
    // to the user tables alone.
    auto system_allocated = std::make_shared<AllocatedPages>(PageTrackerPolicy::ignore());
    tables.emplace(scope, TableTreeMut(db.mem->get_data_root(), nullptr, db.mem, freed, allocated, db.multimap), freed,
                   allocated);
    system.emplace(scope, TableTreeMut(db.mem->get_system_root(), nullptr, db.mem, system_freed, system_allocated),
                   system_freed);
  }
  ~Writer() {
    if (!ended) abort();
  }

  // A failed ASSERT returns from here before end(), which leaves `ended` false; the destructor
  // then rolls the transaction back.
  void commit() {
    auto closed = tables->tree().flush_and_close();
    ASSERT_TRUE(closed.has_value()) << closed.error().to_string();
    auto& sys = system->tree();
    ASSERT_TRUE(sys.flush_table_root_updates().has_value());
    auto system_root = sys.finalize_dirty_checksums();
    ASSERT_TRUE(system_root.has_value());
    sys.clear_root_updates_and_close();
    // Both roots have to be final by now, because this one call publishes them together under
    // `id`.
    ASSERT_TRUE(db.mem->commit(closed->root, *system_root, std::nullopt, id, true, false).has_value());
    end();
  }
  void abort() {
    tables->tree().clear_root_updates_and_close();
    system->tree().clear_root_updates_and_close();
    EXPECT_TRUE(db.mem->rollback_uncommitted_writes().has_value());
    end();
  }

  NamespaceDb& db;
  WriteScopeRef scope;
  FreedPagesRef freed;
  FreedPagesRef system_freed;
  AllocatedPagesRef allocated;
  std::optional<TableNamespace> tables;
  std::optional<SystemNamespace> system;
  TransactionId id = 0;
  bool ended = false;

 private:
  void end() {
    // The namespaces go first, so neither still holds its tree when the tracker ends the
    // transaction.
    tables.reset();
    system.reset();
    db.tracker->end_write_transaction(id);
    ended = true;
  }
};

}  // namespace oskel::testing

#pragma once

// A write transaction's table of tables over an in-memory page store, with
// commits that flush it, commit its root and release the pages it freed.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "oskel/tree_store/table_tree.hpp"
#include "tree_fixture.hpp"

namespace oskel::testing {

struct BytesType {
  static std::optional<std::size_t> fixed_width() { return std::nullopt; }
  static TypeName type_name() { return TypeName::internal("&[u8]"); }
};
struct U64Type {
  static std::optional<std::size_t> fixed_width() { return 8; }
  static TypeName type_name() { return TypeName::internal("u64"); }
};

inline const TableTypes BYTES_TABLE = TableTypes::of<BytesType, BytesType>();
inline const TableTypes U64_TABLE = TableTypes::of<U64Type, U64Type>();

struct TablesFixture {
  explicit TablesFixture(std::size_t page_size = 4096)
      : mem(memory_store(page_size)),
        freed(std::make_shared<FreedPages>()),
        allocated(std::make_shared<AllocatedPages>(PageTrackerPolicy::new_tracking())) {
    EXPECT_TRUE(mem->commit(std::nullopt, std::nullopt, std::nullopt, ++transaction, true, false).has_value());
    baseline_pages = *mem->count_allocated_pages();
    open();
  }

  //! A test that leaves its transaction open aborts it.
  ~TablesFixture() {
    if (!tables) return;
    bool open_side = false;
    {
      std::lock_guard lock(allocated->mutex);
      open_side = allocated->policy.state() != PageTrackerPolicy::State::Closed;
    }
    if (open_side) tables->clear_root_updates_and_close();
  }

  void open() { tables.emplace(root, nullptr, mem, freed, allocated, multimap); }

  //! Ends the write side, commits the table of tables' root and releases
  //! the freed pages (this transaction's own at once, the others once the
  //! commit is in), then opens the next transaction's table of tables.
  void commit() {
    auto closed = tables->flush_and_close();
    ASSERT_TRUE(closed.has_value()) << closed.error().to_string();
    tables.reset();
    auto ignore = PageTrackerPolicy::ignore();
    std::set<PageNumber> once;
    std::vector<PageNumber> later;
    for (const PageNumber p : closed->freed) {
      ASSERT_TRUE(once.insert(p).second) << "page listed twice: " << p.debug();
      if (mem->uncommitted(p)) {
        mem->free(p, ignore);
      } else {
        later.push_back(p);
      }
    }
    ASSERT_TRUE(mem->commit(closed->root, std::nullopt, std::nullopt, ++transaction, true, false).has_value());
    for (const PageNumber p : later) mem->free(p, ignore);
    root = closed->root;
    allocated = std::make_shared<AllocatedPages>(PageTrackerPolicy::new_tracking());
    open();
  }

  //! A read-only view of the running transaction's table of tables.
  TableTree view() {
    auto v = TableTree::create(tables->get_root(), page_store::PageHint::None, nullptr, mem);
    EXPECT_TRUE(v.has_value());
    return std::move(*v);
  }

  //! A write handle on a table of the running transaction.
  BtreeMut table(const TableRoot& r, const TableTypes& types = BYTES_TABLE) {
    return BtreeMut(r.root, nullptr, mem, freed, allocated, types.layout());
  }

  std::shared_ptr<TransactionalMemory> mem;
  FreedPagesRef freed;
  AllocatedPagesRef allocated;
  std::optional<TableTreeMut> tables;
  std::optional<BtreeHeader> root;
  std::uint64_t baseline_pages = 0;
  std::uint64_t transaction = 0;
  //! The multimap walks the table of tables is given (none unless a test sets them and reopens).
  std::shared_ptr<const MultimapTreeWalks> multimap;
};

}  // namespace oskel::testing

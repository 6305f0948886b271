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

  void open() { tables.emplace(root, nullptr, mem, freed, allocated); }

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
};

}  // namespace oskel::testing

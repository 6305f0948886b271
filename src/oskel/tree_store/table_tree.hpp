#pragma once

// The table of tables: the directory of every table of one namespace (user
// tables or system tables), a tree from each table's name (UTF-8, ordered
// bytewise) to its stored definition. A read transaction looks tables up in
// the read-only `TableTree`; a write transaction owns one `TableTreeMut`,
// which creates, renames and deletes tables and, until commit, keeps the new
// roots and lengths of the tables closed in the transaction (the staged
// roots): lookups through it always answer the staged root over the stored
// one.
//
// Table-level operations answer `TableError` (a storage failure underneath
// is `TableError::Storage`); listing and walking answer `StorageError`. A
// damaged definition or a name that is not UTF-8 is Corrupted.
//
// How a transaction uses it:
//   read:   `TableTree::create` over the snapshot's root, then `get_table`
//           and a `Btree` over the definition's root.
//   write:  `get_or_create_table` gives a table's root and length; a
//           `BtreeMut` over them (sharing the transaction's freed pages and
//           tracker) does the work; closing the table calls
//           `stage_update_table_root` with the handle's root and length.
//           `delete_table`, `rename_table` and `list_tables` forward here.
//   commit: `flush_and_close` on the user tables' table of tables gives the
//           root to commit, the pages allocated and the pages freed; the
//           system tables' one uses `flush_table_root_updates` and writes
//           the engine's own tables with `open_table_and_flush_table_root` /
//           `create_table_and_flush_table_root`.
//   abort:  `clear_root_updates_and_close`.
// Multimap tables keep value subtrees inside their leaves; their walks
// (delete, flush, verification, statistics, relocation) go through the
// `MultimapTreeWalks` given at construction.

#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <tl/expected.hpp>

#include "oskel/error.hpp"
#include "oskel/tree_store/btree.hpp"
#include "oskel/tree_store/btree_header.hpp"
#include "oskel/tree_store/multimap_walks.hpp"
#include "oskel/tree_store/page_store/page_manager.hpp"
#include "oskel/tree_store/table_definition.hpp"
#include "oskel/tree_store/table_error.hpp"
#include "oskel/tree_store/tree_layout.hpp"
#include "oskel/tree_store/tree_walks.hpp"
#include "oskel/tree_store/type_name.hpp"
#include "oskel/tree_store/write_bookkeeping.hpp"

namespace oskel::tree_store {

//! The key and value types a table is opened or created with.
struct TableTypes {
  TypeName key_type;
  std::optional<std::size_t> key_width;
  TypeName value_type;
  std::optional<std::size_t> value_width;
  KeyCompare compare = compare_bytes;  //!< order of the key type's stored bytes

  //! From key and value types that offer `fixed_width()` and `type_name()`;
  //! a key type's static `compare(Bytes, Bytes)`, if it has one, orders it.
  template <class K, class V>
  [[nodiscard]] static TableTypes of() {
    TableTypes t{K::type_name(), K::fixed_width(), V::type_name(), V::fixed_width(), compare_bytes};
    if constexpr (requires(Bytes a, Bytes b) { { K::compare(a, b) } -> std::same_as<std::strong_ordering>; }) {
      t.compare = &K::compare;
    }
    return t;
  }
  [[nodiscard]] TreeLayout layout() const { return TreeLayout{key_width, value_width, compare}; }
  //! A new definition of these types (alignments 1).
  [[nodiscard]] InternalTableDefinition definition(TableType kind, std::optional<BtreeHeader> root,
                                                   std::uint64_t length) const;
};

//! A table's root header and its length (entries, or values of a multimap).
struct TableRoot {
  std::optional<BtreeHeader> root;
  std::uint64_t length = 0;

  friend bool operator==(const TableRoot&, const TableRoot&) = default;
};

//! Statistics of everything one table of tables reaches. Its own tree counts
//! as overhead: its leaves as branch pages, its stored bytes as overhead.
struct StorageStats {
  std::uint32_t height = 0;
  std::uint64_t allocated_page_count = 0;
  std::uint64_t leaf_page_count = 0;
  std::uint64_t branch_page_count = 0;
  std::uint64_t stored_pair_bytes = 0;
  std::uint64_t overhead_bytes = 0;
  std::uint64_t spare_bytes = 0;
  std::uint64_t page_size = 0;

  friend bool operator==(const StorageStats&, const StorageStats&) = default;
};

//! Page numbers by region, then first base page (then order, so pages of a
//! damaged file that overlap still compare).
struct PageOrder {
  [[nodiscard]] bool operator()(const page_store::PageNumber& a, const page_store::PageNumber& b) const {
    if (a.region != b.region) return a.region < b.region;
    if (a.first_base_page() != b.first_base_page()) return a.first_base_page() < b.first_base_page();
    return a.page_order < b.page_order;
  }
};
//! The highest pages found so far, each with its path from its tree's root.
using HighestPages = std::map<page_store::PageNumber, PagePath, PageOrder>;

//! The names of the tables of one kind, in bytewise order.
class TableNameIter {
 public:
  using Item = tl::expected<std::string, StorageError>;

  TableNameIter(std::optional<BtreeRangeIter> scan, TableType kind) : scan_(std::move(scan)), kind_(kind) {}
  //! The next name, an error (after which the listing is over), or nothing.
  [[nodiscard]] std::optional<Item> next();

 private:
  std::optional<BtreeRangeIter> scan_;  // absent for an empty table of tables
  TableType kind_;
};

//! The read-only table of tables of one snapshot.
class TableTree {
 public:
  //! Reads the root page at once.
  [[nodiscard]] static tl::expected<TableTree, StorageError> create(
      std::optional<BtreeHeader> root, page_store::PageHint hint, TransactionGuardRef transaction,
      std::shared_ptr<TransactionalMemory> mem, std::shared_ptr<const MultimapTreeWalks> multimap = nullptr);

  //! The definition stored under `name`, checked for the kind and the stored
  //! alignments only; nothing for an unknown name.
  [[nodiscard]] tl::expected<std::optional<InternalTableDefinition>, TableError> get_table_untyped(
      const std::string& name, TableType kind) const;
  //! As `get_table_untyped`, and the stored types must be `types`.
  [[nodiscard]] tl::expected<std::optional<InternalTableDefinition>, TableError> get_table(
      const std::string& name, TableType kind, const TableTypes& types) const;
  [[nodiscard]] tl::expected<std::vector<std::string>, StorageError> list_tables(TableType kind) const;

  //! Every page the table of tables reaches: its own tree's, then every
  //! normal table's in name order, then every multimap table's (value
  //! subtrees included). The first error ends the walk.
  [[nodiscard]] tl::expected<void, StorageError> visit_all_pages(const PageVisitor& visitor) const;

  [[nodiscard]] std::optional<BtreeHeader> get_root() const { return tree_.get_root(); }

 private:
  TableTree(Btree tree, std::shared_ptr<TransactionalMemory> mem, std::shared_ptr<const MultimapTreeWalks> multimap)
      : tree_(std::move(tree)), mem_(std::move(mem)), multimap_(std::move(multimap)) {}

  Btree tree_;
  std::shared_ptr<TransactionalMemory> mem_;
  std::shared_ptr<const MultimapTreeWalks> multimap_;
};

//! The write transaction's table of tables. Used from the transaction's
//! thread only, under its table lock.
class TableTreeMut {
 public:
  //! `freed` and `allocated` are the transaction's own records, shared with
  //! every write tree it opens.
  TableTreeMut(std::optional<BtreeHeader> root, TransactionGuardRef transaction,
               std::shared_ptr<TransactionalMemory> mem, FreedPagesRef freed, AllocatedPagesRef allocated,
               std::shared_ptr<const MultimapTreeWalks> multimap = nullptr);
  TableTreeMut(TableTreeMut&&) noexcept = default;
  TableTreeMut& operator=(TableTreeMut&&) = delete;
  //! The transaction must have ended the write side (`flush_and_close` or
  //! `clear_root_updates_and_close`) once it allocated pages: a tracker still
  //! holding pages is a fatal error.
  ~TableTreeMut();

  //! As `TableTree::get_table_untyped`, the staged root and length applied.
  [[nodiscard]] tl::expected<std::optional<InternalTableDefinition>, TableError> get_table_untyped(
      const std::string& name, TableType kind) const;
  //! As `TableTree::get_table`, the staged root and length applied.
  [[nodiscard]] tl::expected<std::optional<InternalTableDefinition>, TableError> get_table(
      const std::string& name, TableType kind, const TableTypes& types) const;
  //! The root and length of the table, created empty (and stored at once)
  //! when the name is new.
  [[nodiscard]] tl::expected<TableRoot, TableError> get_or_create_table(const std::string& name, TableType kind,
                                                                        const TableTypes& types);
  [[nodiscard]] tl::expected<std::vector<std::string>, StorageError> list_tables(TableType kind) const;
  //! Lists every page of the table's newest version on the transaction's
  //! freed pages (released or kept at commit) and removes the name. False
  //! for an unknown name.
  [[nodiscard]] tl::expected<bool, TableError> delete_table(const std::string& name, TableType kind);
  //! Moves the table (and its staged root) to `new_name`, which must be free.
  [[nodiscard]] tl::expected<void, TableError> rename_table(const std::string& name, const std::string& new_name,
                                                            TableType kind);

  //! Keeps the root and length of a table closed in this transaction until
  //! the commit writes them into its definition (a later pair replaces an
  //! earlier one). The name must have a definition.
  void stage_update_table_root(const std::string& name, std::optional<BtreeHeader> root, std::uint64_t length);

  //! Writes every staged root into its table's definition, with the
  //! deferred checksums of the table's pages filled in first; an unchanged
  //! root is not rewritten. The staged roots are gone afterwards, also after
  //! an error (the remaining ones are dropped).
  [[nodiscard]] tl::expected<void, StorageError> flush_table_root_updates();
  //! Fills in the deferred checksums of the table of tables' own tree and
  //! answers its root.
  [[nodiscard]] tl::expected<std::optional<BtreeHeader>, StorageError> finalize_dirty_checksums();

  struct Closed {
    std::optional<BtreeHeader> root;                      //!< of the table of tables, checksums final
    std::unordered_set<page_store::PageNumber> allocated;  //!< every page the transaction allocated
    std::vector<page_store::PageNumber> freed;             //!< pages to release once no reader sees them
  };
  //! The commit's end of the write side: flushes the staged roots, finalises
  //! the table of tables, closes the allocated-pages tracker and takes the
  //! freed pages. The tracker ends closed whether or not this succeeds.
  [[nodiscard]] tl::expected<Closed, StorageError> flush_and_close();
  //! The abort's end of the write side: drops the staged roots and closes
  //! the tracker (the abort itself releases the pages).
  void clear_root_updates_and_close();

  //! Work on one table's write handle, done between the table of tables'
  //! own changes.
  using TableOperation = std::function<tl::expected<void, StorageError>(BtreeMut&)>;
  //! Opens the normal table `name` (created empty if new), runs `operation`
  //! on it and writes its finalised root and entry count into its definition
  //! in place, allocating no page for that write. Only without staged roots.
  [[nodiscard]] tl::expected<void, StorageError> open_table_and_flush_table_root(const std::string& name,
                                                                                 const TableTypes& types,
                                                                                 const TableOperation& operation);
  //! As `open_table_and_flush_table_root` for a name that must be new.
  [[nodiscard]] tl::expected<void, StorageError> create_table_and_flush_table_root(const std::string& name,
                                                                                   const TableTypes& types,
                                                                                   const TableOperation& operation);

  //! As `TableTree::visit_all_pages`, the staged roots applied.
  [[nodiscard]] tl::expected<void, StorageError> visit_all_pages(const PageVisitor& visitor) const;
  //! Whether every checksum of the table of tables and of every table
  //! matches; only without staged roots. An unreadable page is an error.
  [[nodiscard]] tl::expected<bool, StorageError> verify_checksums() const;
  [[nodiscard]] tl::expected<StorageStats, StorageError> stats() const;
  //! Keeps in `pages` the `n` highest page numbers reached by any table or
  //! by the table of tables, each with its path.
  [[nodiscard]] tl::expected<void, StorageError> highest_index_pages(std::size_t n, HighestPages& pages) const;
  //! Moves the pages `map` names in every table (staging the roots that
  //! moved) and then in the table of tables itself. The commit's flush fills
  //! in the checksums this leaves deferred.
  [[nodiscard]] tl::expected<void, StorageError> relocate_tables(const RelocationMap& map);

  //! The current root of the table of tables' own tree.
  [[nodiscard]] std::optional<BtreeHeader> get_root() const { return tree_.get_root(); }

 private:
  [[nodiscard]] tl::expected<TableTree, StorageError> read_view() const;
  struct NamedDefinition {
    std::string name;
    InternalTableDefinition definition;
  };
  //! Every definition in name order, staged roots applied.
  [[nodiscard]] tl::expected<std::vector<NamedDefinition>, StorageError> all_definitions() const;
  [[nodiscard]] tl::expected<void, StorageError> flush_one(const std::string& name, const TableRoot& staged);
  //! Runs `operation` on the table under `name`, whose entry is already a
  //! page of this transaction, then writes its definition in place.
  [[nodiscard]] tl::expected<void, StorageError> run_and_write_in_place(const std::string& name,
                                                                        const TableTypes& types,
                                                                        const TableOperation& operation);
  [[nodiscard]] std::optional<InternalTableDefinition> staged(std::optional<InternalTableDefinition> found,
                                                              const std::string& name) const;

  BtreeMut tree_;
  TransactionGuardRef transaction_;
  std::shared_ptr<TransactionalMemory> mem_;
  std::unordered_map<std::string, TableRoot> pending_table_updates_;
  FreedPagesRef freed_pages_;
  AllocatedPagesRef allocated_pages_;
  std::shared_ptr<const MultimapTreeWalks> multimap_;
};

}  // namespace oskel::tree_store

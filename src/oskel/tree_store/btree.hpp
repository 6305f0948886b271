#pragma once

// Tree handles. `Btree` reads one tree as of one snapshot; `BtreeMut` is the
// write transaction's handle that reads and changes one tree.
//
// Guards handed out by a write tree own a share of the bytes they point
// into, so they stay readable after the handle, the transaction and the page
// itself are gone. A view read with a snapshot hint (a read transaction's
// table) hands out guards into the file mapping, valid until the
// transaction and everything opened from it are gone, and checked at every
// use. Views of a write tree (read views, scans, a reserved value slot)
// are tied to the tree's current version: once the tree changes they refuse
// to be used, and while a reserved slot is open the tree refuses every other
// use (both fatal: they are bugs of the caller, not states of the data).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include <tl/expected.hpp>

#include "oskel/error.hpp"
#include "oskel/tree_store/access_guard.hpp"
#include "oskel/tree_store/btree_extract.hpp"
#include "oskel/tree_store/btree_header.hpp"
#include "oskel/tree_store/btree_iters.hpp"
#include "oskel/tree_store/page_store/base.hpp"
#include "oskel/tree_store/page_store/page_manager.hpp"
#include "oskel/tree_store/tree_layout.hpp"
#include "oskel/tree_store/tree_walks.hpp"
#include "oskel/tree_store/write_bookkeeping.hpp"

namespace oskel::tree_store {

class Btree {
 public:
  //! Reads the root page at once (no checksum is computed or compared).
  [[nodiscard]] static tl::expected<Btree, StorageError> create(std::optional<BtreeHeader> root,
                                                                page_store::PageHint hint,
                                                                TransactionGuardRef transaction,
                                                                std::shared_ptr<TransactionalMemory> mem,
                                                                const TreeLayout& layout);

  [[nodiscard]] tl::expected<std::optional<AccessGuard>, StorageError> get(Bytes key) const;
  //! The stored key that `probe` finds equal to the key it seeks, read
  //! where it is stored; nothing when no key is.
  [[nodiscard]] tl::expected<std::optional<AccessGuard>, StorageError> find_key(const KeyProbe& probe) const;
  //! (key guard, value guard) of the greatest key, or nothing for an empty tree.
  [[nodiscard]] tl::expected<std::optional<std::pair<AccessGuard, AccessGuard>>, StorageError> last() const;
  [[nodiscard]] tl::expected<BtreeRangeIter, StorageError> range(const KeyRange& range) const;
  //! Every page of the tree in pre-order, each with its path from the root.
  [[nodiscard]] tl::expected<void, StorageError> visit_all_pages(const PageVisitor& visitor) const;
  [[nodiscard]] std::optional<BtreeHeader> get_root() const { return root_; }
  [[nodiscard]] std::uint64_t len() const { return root_ ? root_->length : 0; }
  //! The hint every page read of the view passes on.
  [[nodiscard]] page_store::PageHint hint() const { return hint_; }

  //! Ties the view to a write tree's current version.
  void attach(std::shared_ptr<TreeBorrows> borrows);

 private:
  Btree(std::optional<BtreeHeader> root, std::optional<PageImpl> root_page, page_store::PageHint hint,
        TransactionGuardRef transaction, std::shared_ptr<TransactionalMemory> mem, const TreeLayout& layout)
      : root_(root),
        root_page_(std::move(root_page)),
        hint_(hint),
        mem_(std::move(mem)),
        transaction_(std::move(transaction)),
        layout_(layout) {}
  void check_version() const;
  //! The leaf that holds the key `order` seeks (see LeafAccessor::
  //! position_by), and its index there; nothing when no key is equal.
  template <class Order>
  [[nodiscard]] tl::expected<std::optional<std::pair<PageImpl, std::size_t>>, StorageError> find_pair(
      Order&& order) const;

  std::optional<BtreeHeader> root_;
  std::optional<PageImpl> root_page_;
  page_store::PageHint hint_;
  std::shared_ptr<TransactionalMemory> mem_;
  TransactionGuardRef transaction_;
  TreeLayout layout_;
  std::shared_ptr<TreeBorrows> borrows_;
  std::uint64_t generation_ = 0;
};

class BtreeMut {
 public:
  //! Prepares a freshly reserved, zero-filled value slot.
  using SlotInitializer = std::function<void(std::span<std::uint8_t>)>;

  BtreeMut(std::optional<BtreeHeader> root, TransactionGuardRef transaction, std::shared_ptr<TransactionalMemory> mem,
           FreedPagesRef freed_pages, AllocatedPagesRef allocated_pages, const TreeLayout& layout)
      : root_(root),
        mem_(std::move(mem)),
        transaction_(std::move(transaction)),
        freed_pages_(std::move(freed_pages)),
        allocated_pages_(std::move(allocated_pages)),
        layout_(layout),
        borrows_(std::make_shared<TreeBorrows>()) {}
  BtreeMut(BtreeMut&& other) noexcept;
  BtreeMut& operator=(BtreeMut&& other) noexcept;
  BtreeMut(const BtreeMut&) = delete;
  BtreeMut& operator=(const BtreeMut&) = delete;
  //! An extraction must end before its tree.
  ~BtreeMut();

  [[nodiscard]] tl::expected<std::optional<AccessGuard>, StorageError> get(Bytes key) const;
  //! See Btree::find_key. The guard, like every guard of this tree, owns a
  //! share of its page: its bytes may name the key to remove().
  [[nodiscard]] tl::expected<std::optional<AccessGuard>, StorageError> find_key(const KeyProbe& probe) const;
  //! Answers the previous value, if the key existed.
  [[nodiscard]] tl::expected<std::optional<AccessGuard>, StorageError> insert(Bytes key, Bytes value);
  //! Answers a private copy of the removed value, or nothing for an absent key.
  [[nodiscard]] tl::expected<std::optional<AccessGuard>, StorageError> remove(Bytes key);
  //! Reserves a zero-filled value slot of `length` bytes under `key` (an old
  //! value is replaced) and hands it out for writing.
  [[nodiscard]] tl::expected<AccessGuardMut, StorageError> insert_reserve(Bytes key, std::uint32_t length,
                                                                          const SlotInitializer& initialize = {});
  //! Overwrites an existing key's value where it stands; allocates and frees
  //! nothing. The tree's pages on the key's path must all be uncommitted.
  [[nodiscard]] tl::expected<void, StorageError> insert_inplace(Bytes key, Bytes value);
  [[nodiscard]] tl::expected<std::uint64_t, StorageError> len() const;
  [[nodiscard]] tl::expected<std::optional<std::pair<AccessGuard, AccessGuard>>, StorageError> last() const;
  [[nodiscard]] tl::expected<Btree, StorageError> read_tree() const;
  [[nodiscard]] tl::expected<BtreeRangeIter, StorageError> range(const KeyRange& range) const;
  //! Removes, step by step, the entries in `range` that `predicate` accepts
  //! (see `BtreeExtractIf`). The root header changes with every removal; the
  //! tree refuses every other use until the extraction ends.
  [[nodiscard]] tl::expected<BtreeExtractIf, StorageError> extract_from_if(const KeyRange& range,
                                                                           BtreeExtractIf::Predicate predicate);

  //! Fills in the deferred checksums of the pages this transaction wrote; the
  //! answer becomes the tree's root (kept as it was after an error).
  [[nodiscard]] tl::expected<std::optional<BtreeHeader>, StorageError> finalize_dirty_checksums();
  [[nodiscard]] tl::expected<bool, StorageError> verify_checksum() const;
  [[nodiscard]] tl::expected<TreeStats, StorageError> stats() const;
  [[nodiscard]] tl::expected<void, StorageError> visit_all_pages(const PageVisitor& visitor) const;
  //! Moves the pages `map` names; true when the root moved (the tree then
  //! holds the new root).
  [[nodiscard]] tl::expected<bool, StorageError> relocate(const RelocationMap& map);

  [[nodiscard]] std::optional<BtreeHeader> get_root() const { return root_; }
  [[nodiscard]] const TreeLayout& layout() const { return layout_; }
  [[nodiscard]] const std::shared_ptr<TransactionalMemory>& mem() const { return mem_; }

 private:
  friend class BtreeExtractIf;

  void check_usable() const;
  void check_movable() const;
  void changed() { ++borrows_->generation; }

  std::optional<BtreeHeader> root_;
  std::shared_ptr<TransactionalMemory> mem_;
  TransactionGuardRef transaction_;
  FreedPagesRef freed_pages_;
  AllocatedPagesRef allocated_pages_;
  TreeLayout layout_;
  std::shared_ptr<TreeBorrows> borrows_;
};

}  // namespace oskel::tree_store

#pragma once

// The mutation engine: copy-on-write insertion and deletion on one tree.
//
// A page of an earlier commit is never written: a new page replaces it and
// the old one goes onto the freed-pages list. A page the running write
// transaction allocated may, when `modify_uncommitted` is set, be edited in
// place or released at once. An in-place edit also needs the page's bytes to
// be unshared; a page that a guard or iterator still holds is copied instead,
// so what they read never changes under them. Every page written or edited is
// entered in its parent (or the tree header) with DEFERRED_CHECKSUM.
//
// Damaged pages met on the way (bad type bytes, counts, offsets, a path
// deeper than any tree) end the operation with StorageError Corrupted; the
// root header keeps its value on every error.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "oskel/error.hpp"
#include "oskel/tree_store/access_guard.hpp"
#include "oskel/tree_store/btree_header.hpp"
#include "oskel/tree_store/page_builders.hpp"
#include "oskel/tree_store/page_store/base.hpp"
#include "oskel/tree_store/page_store/page_manager.hpp"
#include "oskel/tree_store/tree_layout.hpp"
#include "oskel/tree_store/write_bookkeeping.hpp"

namespace oskel::tree_store {

using page_store::PageImpl;
using page_store::PageMut;
using page_store::PageNumber;
using page_store::TransactionalMemory;

//! A further page that the parent must place right after the step's page.
struct InsertionSibling {
  std::vector<std::uint8_t> split_key;  //!< keys under the page are <= it, under the sibling >
  PageNumber page;
  u128 checksum = 0;
};

struct InsertionResult {
  PageNumber page;
  u128 checksum = 0;
  std::optional<InsertionSibling> sibling;
  AccessGuardMut inserted_guard;
  std::optional<AccessGuard> replaced_guard;
};

//! What a deletion step tells its parent about the subtree it was given.
struct DeletionResult {
  struct Subtree {
    PageNumber page;
    u128 checksum;
  };
  struct DeletedLeaf {};
  struct PartialLeaf {
    PageImpl page;  //!< the whole old leaf, still holding the pair; already freed or listed
    std::size_t index;
  };
  struct PartialBranch {
    PageNumber page;
    u128 checksum;
  };
  struct DeletedBranch {
    PageNumber page;
    u128 checksum;
  };
  std::variant<Subtree, DeletedLeaf, PartialLeaf, PartialBranch, DeletedBranch> kind;
};

class MutateHelper {
 public:
  MutateHelper(std::optional<BtreeHeader>& root, bool modify_uncommitted, TransactionalMemory& mem,
               std::vector<PageNumber>& freed_pages, AllocatedPages& allocated_pages, const TreeLayout& layout)
      : root_(root),
        modify_uncommitted_(modify_uncommitted),
        mem_(mem),
        freed_pages_(freed_pages),
        allocated_pages_(allocated_pages),
        layout_(layout) {}

  //! Inserts the pair, or replaces the value of an existing key; answers the
  //! previous value (if any) and the slot of the value just written.
  [[nodiscard]] tl::expected<std::pair<std::optional<AccessGuard>, AccessGuardMut>, StorageError> insert(Bytes key,
                                                                                                         Bytes value);
  //! Removes the key; answers a private copy of its value, or nothing when
  //! the key is absent.
  [[nodiscard]] tl::expected<std::optional<AccessGuard>, StorageError> remove(Bytes key);
  //! Overwrites the value of an existing key where it stands; every page on
  //! its path must be uncommitted and the value no longer than the old one.
  [[nodiscard]] tl::expected<void, StorageError> insert_inplace(Bytes key, Bytes value);

  //! Releases a replaced page: at once when it is uncommitted and
  //! `modify_uncommitted` is set, else by listing it on the freed pages.
  void conditional_free(PageNumber page);

 private:
  using DeleteStep = std::pair<DeletionResult, std::optional<AccessGuard>>;

  [[nodiscard]] tl::expected<InsertionResult, StorageError> insert_helper(PageImpl page, u128 checksum, Bytes key,
                                                                          Bytes value, std::size_t depth);
  [[nodiscard]] tl::expected<InsertionResult, StorageError> insert_leaf(PageImpl page, u128 checksum, Bytes key,
                                                                        Bytes value);
  [[nodiscard]] tl::expected<InsertionResult, StorageError> insert_branch(PageImpl page, Bytes key, Bytes value,
                                                                          std::size_t depth);
  [[nodiscard]] tl::expected<DeleteStep, StorageError> delete_helper(PageImpl page, u128 checksum, Bytes key,
                                                                     std::size_t depth);
  [[nodiscard]] tl::expected<DeleteStep, StorageError> delete_leaf(PageImpl page, u128 checksum, Bytes key);
  [[nodiscard]] tl::expected<DeleteStep, StorageError> delete_branch(PageImpl page, u128 checksum, Bytes key,
                                                                     std::size_t depth);
  [[nodiscard]] tl::expected<DeletionResult, StorageError> finalize_branch_builder(BranchBuilder& builder);
  [[nodiscard]] tl::expected<void, StorageError> insert_inplace_helper(PageImpl page, Bytes key, Bytes value,
                                                                       std::size_t depth);

  //! The page writable for an in-place edit, or nothing when a reader still
  //! shares its bytes (the caller then copies instead).
  [[nodiscard]] tl::expected<std::optional<PageMut>, StorageError> writable_if_unshared(PageNumber page);
  void free_now(PageNumber page);

  std::optional<BtreeHeader>& root_;
  bool modify_uncommitted_;
  TransactionalMemory& mem_;
  std::vector<PageNumber>& freed_pages_;
  AllocatedPages& allocated_pages_;
  const TreeLayout& layout_;
};

//! Reads a page of a tree: refuses page numbers no file can hold and pages
//! too short for a header, and checks the type byte.
[[nodiscard]] tl::expected<PageImpl, StorageError> read_tree_page(TransactionalMemory& mem, PageNumber page,
                                                                  page_store::PageHint hint);
//! The type byte of a page read by `read_tree_page`, or Corrupted (also for
//! a page that counts no pairs or keys).
[[nodiscard]] tl::expected<std::uint8_t, StorageError> page_kind(const PageImpl& page);

}  // namespace oskel::tree_store

#pragma once

// Builders of whole leaf and branch pages, and the split rules.
//
// Entries are collected as views of bytes that outlive the builder (pages the
// caller holds, the caller's own key and value) and copied exactly once, into
// a page allocated at exactly the size it needs. A page never holds more than
// MAX_PAGE_ENTRIES pairs or keys: the split tests count entries as well as
// bytes, and a split keeps both halves within that bound.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "oskel/error.hpp"
#include "oskel/tree_store/branch_accessor.hpp"
#include "oskel/tree_store/leaf_accessor.hpp"
#include "oskel/tree_store/page_store/base.hpp"
#include "oskel/tree_store/page_store/page_manager.hpp"
#include "oskel/tree_store/tree_layout.hpp"
#include "oskel/tree_store/write_bookkeeping.hpp"

namespace oskel::tree_store {

using page_store::PageMut;
using page_store::PageNumber;
using page_store::TransactionalMemory;

//! Two pages out of one: `split_key` (a view into the builder's sources)
//! separates them and belongs to the left side.
struct SplitPages {
  PageMut left;
  Bytes split_key;
  PageMut right;
};

//! Writes a leaf into a writable byte region of at least the leaf's size.
class RawLeafBuilder {
 public:
  RawLeafBuilder(std::span<std::uint8_t> target, std::size_t num_pairs, std::optional<std::size_t> key_width,
                 std::optional<std::size_t> value_width, std::size_t provisioned_key_bytes);
  void append(Bytes key, Bytes value);
  //! The completion check: every pair written, the keys exactly as provisioned.
  void finish() const;

 private:
  std::span<std::uint8_t> target_;
  std::size_t num_pairs_;
  std::optional<std::size_t> key_width_;
  std::optional<std::size_t> value_width_;
  std::size_t provisioned_key_bytes_;
  std::size_t pairs_written_ = 0;
  std::size_t key_section_ = 0;  // S
};

//! Writes a branch page.
class RawBranchBuilder {
 public:
  RawBranchBuilder(std::span<std::uint8_t> target, std::size_t num_keys, std::optional<std::size_t> key_width);
  void write_first_page(PageNumber page, u128 checksum);
  void write_nth_key(Bytes key, PageNumber page, u128 checksum, std::size_t n);
  void finish() const;

 private:
  std::span<std::uint8_t> target_;
  std::size_t num_keys_;
  std::optional<std::size_t> key_width_;
  std::size_t keys_written_ = 0;
};

class LeafBuilder {
 public:
  LeafBuilder(TransactionalMemory& mem, AllocatedPages& allocated, std::size_t capacity,
              std::optional<std::size_t> key_width, std::optional<std::size_t> value_width);

  void push(Bytes key, Bytes value);
  //! Pushes every pair of `leaf` except the one at `except`. A pair that does
  //! not lie inside the leaf is a damaged page: Corrupted naming `page`.
  [[nodiscard]] tl::expected<void, StorageError> push_all_except(const LeafAccessor& leaf,
                                                                 std::optional<std::size_t> except,
                                                                 PageNumber page);
  [[nodiscard]] std::size_t num_pairs() const { return pairs_.size(); }
  [[nodiscard]] std::size_t required_bytes() const;
  [[nodiscard]] bool should_split() const;
  [[nodiscard]] tl::expected<PageMut, StorageError> build();
  [[nodiscard]] tl::expected<SplitPages, StorageError> build_split();

 private:
  [[nodiscard]] tl::expected<PageMut, StorageError> write(std::size_t first, std::size_t last, std::size_t key_bytes,
                                                          std::size_t value_bytes);

  TransactionalMemory& mem_;
  AllocatedPages& allocated_;
  std::optional<std::size_t> key_width_;
  std::optional<std::size_t> value_width_;
  std::vector<std::pair<Bytes, Bytes>> pairs_;
  std::size_t total_key_bytes_ = 0;
  std::size_t total_value_bytes_ = 0;
};

class BranchBuilder {
 public:
  BranchBuilder(TransactionalMemory& mem, AllocatedPages& allocated, std::size_t child_capacity,
                std::optional<std::size_t> key_width);

  void push_child(PageNumber page, u128 checksum) { children_.emplace_back(page, checksum); }
  void push_key(Bytes key) {
    keys_.push_back(key);
    total_key_bytes_ += key.size();
  }
  //! Pushes every child (with its stored checksum), then every key of
  //! `branch`. A slot that does not lie inside the page: Corrupted.
  [[nodiscard]] tl::expected<void, StorageError> push_all(const BranchAccessor& branch, PageNumber page);
  [[nodiscard]] std::size_t num_children() const { return children_.size(); }
  [[nodiscard]] std::size_t num_keys() const { return keys_.size(); }
  [[nodiscard]] const std::pair<PageNumber, u128>& child(std::size_t i) const { return children_[i]; }
  void replace_child(std::size_t i, PageNumber page, u128 checksum);
  [[nodiscard]] bool should_split() const;
  [[nodiscard]] tl::expected<PageMut, StorageError> build();
  [[nodiscard]] tl::expected<SplitPages, StorageError> build_split();

 private:
  [[nodiscard]] tl::expected<PageMut, StorageError> write(std::size_t first_key, std::size_t last_key,
                                                          std::size_t key_bytes);

  TransactionalMemory& mem_;
  AllocatedPages& allocated_;
  std::optional<std::size_t> key_width_;
  std::vector<std::pair<PageNumber, u128>> children_;
  std::vector<Bytes> keys_;
  std::size_t total_key_bytes_ = 0;
};

//! The error for an entry of a damaged page.
[[nodiscard]] StorageError damaged_page(PageNumber page, const std::string& what);

}  // namespace oskel::tree_store

#pragma once

// In-place edits of pages that the running write transaction allocated.
// Callers see to it that the page is uncommitted; the mutators check that the
// writable handle is the only holder of the page's bytes.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "oskel/tree_store/page_store/base.hpp"
#include "oskel/tree_store/tree_layout.hpp"

namespace oskel::tree_store {

class LeafMutator {
 public:
  LeafMutator(page_store::PageMut& page, std::optional<std::size_t> key_width, std::optional<std::size_t> value_width);

  //! Whether the pair can go into `page` in place at `index` (or, with
  //! `overwrite`, replace the value of pair `index`). A new pair never goes
  //! into a leaf that already holds the most pairs a page can count.
  [[nodiscard]] static bool sufficient_insert_inplace_space(const page_store::PageImpl& page, std::size_t index,
                                                            bool overwrite, std::optional<std::size_t> key_width,
                                                            std::optional<std::size_t> value_width, Bytes key,
                                                            Bytes value);

  void insert(std::size_t i, bool overwrite, Bytes key, Bytes value);
  void remove(std::size_t i);
  void update_key_end(std::size_t i, std::int64_t delta);
  void update_value_end(std::size_t i, std::int64_t delta);

 private:
  [[nodiscard]] std::span<std::uint8_t> mem();

  page_store::PageMut& page_;
  std::optional<std::size_t> key_width_;
  std::optional<std::size_t> value_width_;
};

class BranchMutator {
 public:
  explicit BranchMutator(page_store::PageMut& page);
  void write_child_page(std::size_t i, page_store::PageNumber child, u128 checksum);

 private:
  page_store::PageMut& page_;
};

}  // namespace oskel::tree_store

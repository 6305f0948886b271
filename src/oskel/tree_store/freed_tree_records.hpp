#pragma once

// Records of the legacy freed tree, in which files of format version 2 listed
// the pages each transaction freed: a 16-byte key (transaction id, then a
// pagination id, both u64 little-endian, ordered as numbers) and a list of
// page numbers (u16 count n, then n packed page numbers of 8 bytes each;
// bytes after them belong to the slot but carry nothing).
//
// Both come from the file: a key of another length, or a count the value's
// bytes cannot hold, is Corrupted.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <tl/expected.hpp>

#include "oskel/error.hpp"
#include "oskel/tree_store/page_store/page_number.hpp"
#include "oskel/tree_store/tree_layout.hpp"
#include "oskel/tree_store/type_name.hpp"

namespace oskel::tree_store {

struct FreedTableKey {
  static constexpr std::size_t WIDTH = 16;

  std::uint64_t transaction_id = 0;
  std::uint64_t pagination_id = 0;

  [[nodiscard]] std::array<std::uint8_t, WIDTH> to_bytes() const;
  [[nodiscard]] static tl::expected<FreedTableKey, StorageError> from_bytes(Bytes bytes);
  //! Transaction id, then pagination id. Keys of a tree with this key type
  //! are always 16 bytes; other lengths fall back to bytewise order.
  [[nodiscard]] static std::strong_ordering compare(Bytes a, Bytes b);
  [[nodiscard]] static std::optional<std::size_t> fixed_width() { return WIDTH; }
  [[nodiscard]] static TypeName type_name() { return TypeName::internal("oskel::FreedTableKey"); }

  friend auto operator<=>(const FreedTableKey&, const FreedTableKey&) = default;
};

//! A stored page list, read in place.
class FreedPageList {
 public:
  //! Refuses a value shorter than its count claims.
  [[nodiscard]] static tl::expected<FreedPageList, StorageError> from_bytes(Bytes bytes);
  [[nodiscard]] std::size_t len() const { return count_; }
  //! Page `i`; `i` must be below `len()`.
  [[nodiscard]] page_store::PageNumber get(std::size_t i) const;

  //! Prepares a freshly reserved slot (at least 8 bytes): count 0.
  static void initialize(std::span<std::uint8_t> slot);
  //! Bytes a slot needs for `n` pages.
  [[nodiscard]] static constexpr std::size_t required_bytes(std::size_t n) { return 2 + 8 * n; }
  [[nodiscard]] static std::optional<std::size_t> fixed_width() { return std::nullopt; }
  [[nodiscard]] static TypeName type_name() { return TypeName::internal("oskel::FreedPageList"); }

 private:
  FreedPageList(Bytes bytes, std::size_t count) : bytes_(bytes), count_(count) {}
  Bytes bytes_;
  std::size_t count_;
};

//! Writable view of a page-list slot.
class PageListMut {
 public:
  explicit PageListMut(std::span<std::uint8_t> slot) : slot_(slot) {}

  //! Appends a page. A slot whose stored count its bytes cannot hold is
  //! Corrupted; a slot with no room left for one more page is a fatal error
  //! (slots are sized by their writer).
  [[nodiscard]] tl::expected<void, StorageError> push_back(page_store::PageNumber page);
  void clear();

 private:
  std::span<std::uint8_t> slot_;
};

}  // namespace oskel::tree_store

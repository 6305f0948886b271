#pragma once

// The stored form of one key's set of values in a multimap table: the value
// of that key in the outer tree, a `DynamicCollection`.
//
//   byte 0     the form: 1 inline, 3 subtree (2 and every other byte: damage)
//   inline     bytes 1.. are a leaf image whose keys are the set's values and
//              whose values are empty (fixed width 0):
//                0  u8   1 (leaf)
//                1  u8   reserved (0 when built here)
//                2  u16  n >= 1
//                4  4n   value end offsets, from image offset 0 (variable-width
//                        values only)
//                then    the values, ascending, back to back; the image ends
//                        exactly where the last value ends
//   subtree    bytes 1..33 are the 32-byte header of the value subtree, a tree
//              from value to the empty value; longer records are read from
//              their first 33 bytes
//
// A set stays inline while its image is shorter than half a page; the
// thresholds live with the operations that apply them. Everything here reads
// bytes that came from the file and answers Corrupted, naming what was
// wrong, for anything a writer never produces.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "oskel/error.hpp"
#include "oskel/tree_store/btree_header.hpp"
#include "oskel/tree_store/leaf_accessor.hpp"
#include "oskel/tree_store/page_store/page_number.hpp"
#include "oskel/tree_store/tree_layout.hpp"

namespace oskel::tree_store {

//! The form byte of a stored collection.
enum class DynamicCollectionType : std::uint8_t { Inline = 1, SubtreeV2 = 3 };

//! Length of a subtree record: the form byte and the subtree's header.
inline constexpr std::size_t SUBTREE_RECORD_SIZE = 1 + BtreeHeader::SERIALIZED_SIZE;

//! One parsed collection. For the inline form `image` views the stored
//! bytes (valid while they are) and holds `count` values, checked to lie
//! inside it; for the subtree form `subtree` is the header.
struct DynamicCollection {
  DynamicCollectionType type = DynamicCollectionType::Inline;
  Bytes image;
  std::size_t count = 0;
  BtreeHeader subtree;

  //! Parses a stored collection of a table whose values have the width
  //! `value_width` (none: variable).
  [[nodiscard]] static tl::expected<DynamicCollection, StorageError> parse(Bytes stored,
                                                                           std::optional<std::size_t> value_width);

  //! The stored record of a value subtree: 3, then its header.
  [[nodiscard]] static std::array<std::uint8_t, SUBTREE_RECORD_SIZE> subtree_record(const BtreeHeader& header);

  //! A reader of the inline image (values as the leaf's keys).
  [[nodiscard]] LeafAccessor image_reader(std::optional<std::size_t> value_width) const {
    return LeafAccessor(image, value_width, std::size_t{0});
  }
};

//! Checks that `image` is a whole leaf image of at least one value whose
//! values all lie inside it and end exactly at its end; answers the count.
[[nodiscard]] tl::expected<std::size_t, StorageError> check_inline_image(Bytes image,
                                                                         std::optional<std::size_t> value_width);

//! Length of the image of `count` values whose bytes add up to `value_bytes`.
[[nodiscard]] inline std::size_t inline_image_length(std::size_t count, std::size_t value_bytes,
                                                     std::optional<std::size_t> value_width) {
  return 4 + (value_width ? 0 : 4 * count) + value_bytes;
}

//! The collection `1, image` of the given values, which must be ascending
//! and distinct; `value_bytes` is the sum of their lengths.
[[nodiscard]] std::vector<std::uint8_t> inline_collection(std::span<const Bytes> values, std::size_t value_bytes,
                                                          std::optional<std::size_t> value_width);

//! The subtree headers held by one outer page, in entry order: none for a
//! branch, one per subtree record for a leaf (inline sets skipped).
[[nodiscard]] tl::expected<std::vector<BtreeHeader>, StorageError> parse_subtree_roots(
    Bytes page, page_store::PageNumber number, std::optional<std::size_t> key_width,
    std::optional<std::size_t> value_width);

//! The Corrupted error of a damaged stored collection.
[[nodiscard]] StorageError damaged_collection(const std::string& what);

}  // namespace oskel::tree_store

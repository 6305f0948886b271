#pragma once

// Building blocks of composite encodings.
//
// Tuple elements: with every element of fixed width, the elements' bytes back
// to back. With at least one element of variable width, the lengths of all
// elements but the last (u32 LE each), then the elements back to back; the
// last element runs to the end.
//
// Length prefix, always written in the shortest form:
//   length < 254          1 byte: the length
//   length < 65536        0xFE, then u16 LE (3 bytes)
//   length <= 0xFFFFFFFF  0xFF, then u32 LE (5 bytes)
// A longer form than needed is still read.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "oskel/error.hpp"

namespace oskel {

//! The encoded elements concatenated; for tuples of fixed-width elements.
[[nodiscard]] std::vector<std::uint8_t> serialize_tuple_elements_fixed(
    std::span<const std::span<const std::uint8_t>> elements);
//! Lengths of all elements but the last, then the elements; for tuples with
//! a variable-width element. An element over 4294967295 bytes is a bug of
//! the caller.
[[nodiscard]] std::vector<std::uint8_t> serialize_tuple_elements_variable(
    std::span<const std::span<const std::uint8_t>> elements);

//! Appends the shortest length prefix of `length` (at most 4294967295).
void encode_varint_len(std::size_t length, std::vector<std::uint8_t>& out);
//! (length, bytes the prefix took) of the prefix at the start of `bytes`; a
//! prefix cut short is Corrupted.
[[nodiscard]] tl::expected<std::pair<std::size_t, std::size_t>, StorageError> decode_varint_len(
    std::span<const std::uint8_t> bytes);

}  // namespace oskel

/*
 * Writes tuple elements back to back, with or without a table of lengths in front, and writes and
 * reads self-describing length prefixes. The variable-width tuple form and the longer prefixes
 * share one little-endian writer, which truncates, so each caller bounds the length first.
 * Encoders append to a byte vector, while the decoder reports how many bytes it used so that its
 * caller can step past the prefix.
 */
#include "oskel/tuple_types.hpp"

#include "oskel/invariant.hpp"

namespace oskel {

namespace {

// Lowest byte first: 0x1234 with width 2 appends 34 12.
void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

std::vector<std::uint8_t> serialize_tuple_elements_fixed(std::span<const std::span<const std::uint8_t>> elements) {
  std::size_t total = 0;
  for (const auto& e : elements) total += e.size();
  std::vector<std::uint8_t> out;
  out.reserve(total);
  for (const auto& e : elements) out.insert(out.end(), e.begin(), e.end());
  return out;
}

std::vector<std::uint8_t> serialize_tuple_elements_variable(
    std::span<const std::span<const std::uint8_t>> elements) {
  std::size_t total = 0;
  for (const auto& e : elements) total += e.size();
  std::vector<std::uint8_t> out;
  // The empty case is separate because size() - 1 would wrap around.
  out.reserve(total + (elements.empty() ? 0 : 4 * (elements.size() - 1)));
  // Writing i + 1 on the left avoids the same wrap. Elements of 2 and 3 bytes give 02 00 00 00,
  // then the five element bytes.
  for (std::size_t i = 0; i + 1 < elements.size(); ++i) {
    OSKEL_ASSERT_MSG(elements[i].size() <= 0xFFFFFFFFu, "a tuple element is longer than 4294967295 bytes");
    put_le(out, elements[i].size(), 4);
  }
  for (const auto& e : elements) out.insert(out.end(), e.begin(), e.end());
  return out;
}

void encode_varint_len(std::size_t length, std::vector<std::uint8_t>& out) {
  // 254 and 255 are taken as markers, so a length of 254 already needs three bytes: FE FE 00.
  if (length < 254) {
    out.push_back(static_cast<std::uint8_t>(length));
  } else if (length < 65536) {
    out.push_back(0xFE);
    put_le(out, length, 2);
  } else {
    OSKEL_ASSERT_MSG(length <= 0xFFFFFFFFu, "a length prefix holds at most 4294967295");
    out.push_back(0xFF);
    put_le(out, length, 4);
  }
}

tl::expected<std::pair<std::size_t, std::size_t>, StorageError> decode_varint_len(
    std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return tl::unexpected(StorageError::corrupted("A length prefix is missing"));
  const std::uint8_t first = bytes[0];
  if (first < 254) return std::pair<std::size_t, std::size_t>{first, 1};
  const std::size_t width = first == 254 ? 2 : 4;
  if (bytes.size() < 1 + width) {
    return tl::unexpected(StorageError::corrupted("A length prefix needs " + std::to_string(1 + width) +
                                                  " bytes, found " + std::to_string(bytes.size())));
  }
  std::size_t length = 0;
  // Byte 0 is the marker, so the number occupies bytes 1 to width, read from the highest down: FE
  // 2C 01 gives 300 and 3 bytes used.
  for (std::size_t i = width; i > 0; --i) length = (length << 8) | bytes[i];
  return std::pair<std::size_t, std::size_t>{length, 1 + width};
}

}  // namespace oskel

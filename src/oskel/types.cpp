/*
 * Decodes stored bools and characters, checking the width before touching any byte and the value
 * before returning it, and builds the error texts for malformed stored values.
 */
#include "oskel/types.hpp"

namespace oskel {

namespace detail {

StorageError wrong_width(const char* type, std::size_t expected, std::size_t found) {
  return StorageError::corrupted("A stored " + std::string(type) + " has " + std::to_string(found) +
                                 " bytes, expected " + std::to_string(expected));
}

StorageError not_utf8(const char* type) {
  return StorageError::corrupted("A stored " + std::string(type) + " is not valid UTF-8");
}

}  // namespace detail

tl::expected<bool, StorageError> Value<bool>::from_bytes(Bytes bytes) {
  if (bytes.size() != 1) return tl::unexpected(detail::wrong_width("bool", 1, bytes.size()));
  // Other non-zero bytes are refused rather than read as true, so each bool has exactly one
  // accepted stored form.
  if (bytes[0] > 1) {
    return tl::unexpected(StorageError::corrupted("A stored bool has the byte " + std::to_string(bytes[0])));
  }
  return bytes[0] == 1;
}

tl::expected<char32_t, StorageError> Value<char32_t>::from_bytes(Bytes bytes) {
  if (bytes.size() != 3) return tl::unexpected(detail::wrong_width("char", 3, bytes.size()));
  // Three bytes can hold values up to 0xFFFFFF, so the right width does not prove a valid
  // character: 00 D8 00 loads as 0xD800, a surrogate, and is refused.
  const auto v = detail::load_le<std::uint32_t, 3>(bytes.data());
  if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
    return tl::unexpected(StorageError::corrupted("A stored char is not a Unicode scalar value: " +
                                                  std::to_string(v)));
  }
  return static_cast<char32_t>(v);
}

std::array<std::uint8_t, 3> Value<char32_t>::as_bytes(char32_t value) {
  const auto v = static_cast<std::uint32_t>(value);
  // A bad value here comes from the caller, not from stored data, hence an assertion instead of an
  // error. The upper bound also ensures that three bytes lose nothing.
  OSKEL_ASSERT_MSG(v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF), "a char to store is a Unicode scalar value");
  return detail::store_le<std::uint32_t, 3>(v);
}

}  // namespace oskel

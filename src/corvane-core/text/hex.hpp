#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace corvane::core::text {

// Why strict hex decoding failed.
struct HexDecodeError {
  enum class Kind : std::uint8_t { OddLength, InvalidCharacter };
  Kind kind;
  // OddLength: the input's length; InvalidCharacter: the offset of the first
  // byte of the pair holding the bad character (always even).
  std::uint64_t value;

  // "odd length hex string (length: {})" / "invalid hex character at byte offset {}"
  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const HexDecodeError&, const HexDecodeError&) = default;
};

// Every byte as two lower-case hex digits, high digit first.
[[nodiscard]] std::string hex_encode(std::span<const std::uint8_t> bytes);
[[nodiscard]] inline std::string hex_encode(std::string_view bytes) {
  return hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Pairs of hex digits of either case, taken byte by byte. The lenient form
// gives nothing on any fault; the strict form names the first one.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);
[[nodiscard]] tl::expected<std::vector<std::uint8_t>, HexDecodeError> hex_decode_strict(std::string_view text);

}  // namespace corvane::core::text

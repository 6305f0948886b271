#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <string_view>

#include "corvane-core/encoding/enum.hpp"

namespace corvane::core::entities {

// How the `data` text of an inline entity encodes its bytes. The enumerator
// value is the variant index of the compact shape.
enum class Encoding : std::uint8_t {
  Base64,  // "base64": standard alphabet, canonical '=' fill
  Utf8,    // "utf8": the text's own UTF-8 bytes
  Hex,     // "hex": pairs of hex digits of either case
};

// The variant name: Base64, Utf8 or Hex.
[[nodiscard]] std::string_view debug_name(Encoding e) noexcept;
std::ostream& operator<<(std::ostream& os, Encoding e);

}  // namespace corvane::core::entities

template <>
struct corvane::core::encoding::UnitEnum<corvane::core::entities::Encoding> {
  static constexpr std::string_view name = "Encoding";
  static constexpr std::array<std::string_view, 3> names = {"base64", "utf8", "hex"};
};

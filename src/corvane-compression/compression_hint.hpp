#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <string_view>

#include "corvane-core/encoding/enum.hpp"

namespace corvane::compression {

// What the producer of a session asks of its compression. Single and Atomic
// ask for one braid, Ephemeral for none; Auto and Important leave the choice
// to the analysis.
enum class CompressionHint : std::uint8_t { Single, Auto, Atomic, Ephemeral, Important };

// The variant name ("Single", …).
[[nodiscard]] std::string_view name_of(CompressionHint hint) noexcept;
std::ostream& operator<<(std::ostream& os, CompressionHint hint);

}  // namespace corvane::compression

// JSON: the exact variant name (or {"Name": null}); compact: the index 0–4.
template <>
struct corvane::core::encoding::UnitEnum<corvane::compression::CompressionHint> {
  static constexpr std::string_view name = "CompressionHint";
  static constexpr std::array<std::string_view, 5> names = {"Single", "Auto", "Atomic", "Ephemeral", "Important"};
};

#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <string_view>

#include "corvane-core/encoding/enum.hpp"

namespace corvane::compression {

// Why a session makes no braid. Strategy selection gives Rollback,
// EmptySession, ExploratoryOnly and Ephemeral; BelowThreshold and Duplicate
// are kept for callers that judge sessions themselves.
enum class DiscardReason : std::uint8_t {
  Rollback,         // "session was rolled back"
  EmptySession,     // "session has no vertices"
  ExploratoryOnly,  // "all branches were exploratory"
  BelowThreshold,   // "content below threshold"
  Duplicate,        // "duplicate provenance"
  Ephemeral,        // "session marked as ephemeral"
};

// The variant name ("Rollback", …), as written in JSON.
[[nodiscard]] std::string_view name_of(DiscardReason reason) noexcept;
// The human-readable reason ("session was rolled back", …).
[[nodiscard]] std::string_view display_text(DiscardReason reason) noexcept;
// Writes the display text.
std::ostream& operator<<(std::ostream& os, DiscardReason reason);

}  // namespace corvane::compression

// JSON: the variant name; compact: the index 0–5.
template <>
struct corvane::core::encoding::UnitEnum<corvane::compression::DiscardReason> {
  static constexpr std::string_view name = "DiscardReason";
  static constexpr std::array<std::string_view, 6> names = {"Rollback",       "EmptySession", "ExploratoryOnly",
                                                            "BelowThreshold", "Duplicate",    "Ephemeral"};
};

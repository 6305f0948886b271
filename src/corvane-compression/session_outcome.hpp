#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <string_view>

#include "corvane-core/encoding/enum.hpp"

namespace corvane::compression {

// How a recorded session ended. Only a rollback makes the analysis discard
// a session; the other three are treated alike.
enum class SessionOutcome : std::uint8_t { Committed, Rollback, InProgress, NoOp };

// The variant name ("Committed", …).
[[nodiscard]] std::string_view name_of(SessionOutcome outcome) noexcept;
std::ostream& operator<<(std::ostream& os, SessionOutcome outcome);

}  // namespace corvane::compression

// JSON: the exact variant name (or {"Name": null}); compact: the index 0–3.
template <>
struct corvane::core::encoding::UnitEnum<corvane::compression::SessionOutcome> {
  static constexpr std::string_view name = "SessionOutcome";
  static constexpr std::array<std::string_view, 4> names = {"Committed", "Rollback", "InProgress", "NoOp"};
};

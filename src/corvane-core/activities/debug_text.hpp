#pragma once

// Pieces of the diagnostic texts of the activity records.

#include <cstdint>
#include <optional>
#include <string>

#include "corvane-core/encoding/messages.hpp"
#include "corvane-core/text/debug_quote.hpp"

namespace corvane::core::activities::debug_text {

[[nodiscard]] inline std::string of(const std::string& v) { return text::debug_quote(v); }
[[nodiscard]] inline std::string of(double v) { return encoding::messages::float_text(v); }
[[nodiscard]] inline std::string of(std::uint64_t v) { return std::to_string(v); }

// Some(…) or None.
template <class T>
[[nodiscard]] std::string of(const std::optional<T>& v) {
  return v ? "Some(" + of(*v) + ")" : std::string("None");
}

}  // namespace corvane::core::activities::debug_text

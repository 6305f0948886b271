/*
 * Turns a decode error into text and backs the accessors of an error that holds no data.
 */
#include "corvane-core/encoding/decode_error.hpp"

#include <fmt/format.h>

namespace corvane::core::encoding {

std::string DecodeError::to_string() const {
  const auto& at = position();
  if (!at) return message();
  return fmt::format("{} at line {} column {}", message(), at->line, at->column);
}

// Static, so the reference that message() hands out outlives the call.
const std::string& DecodeError::empty_message() noexcept {
  static const std::string empty;
  return empty;
}

const std::optional<Position>& DecodeError::no_position() noexcept {
  static const std::optional<Position> none;
  return none;
}

}  // namespace corvane::core::encoding

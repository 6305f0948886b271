#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace corvane::core::encoding {

// Where a JSON text reader stopped: lines counted from 1, columns counting the
// bytes read on that line.
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

// The one error of every record reader. Readers of JSON text attach the
// position at which they stopped; readers of JSON values and of the compact
// shape carry none.
class DecodeError {
 public:
  DecodeError() = default;
  explicit DecodeError(std::string message, std::optional<Position> position = std::nullopt)
      : message_(std::move(message)), position_(position) {}

  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  [[nodiscard]] const std::optional<Position>& position() const noexcept { return position_; }
  void set_position(Position p) { position_ = p; }

  // The message, followed by " at line {} column {}" when it has a position.
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const DecodeError&, const DecodeError&) = default;

 private:
  std::string message_;
  std::optional<Position> position_;
};

template <class T>
using Decoded = tl::expected<T, DecodeError>;

[[nodiscard]] inline tl::unexpected<DecodeError> fail(std::string message) {
  return tl::unexpected(DecodeError(std::move(message)));
}

}  // namespace corvane::core::encoding

#pragma once

#include <cstddef>
#include <memory>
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
      : data_(std::make_unique<Data>(Data{std::move(message), position})) {}
  DecodeError(const DecodeError& other) : data_(other.data_ ? std::make_unique<Data>(*other.data_) : nullptr) {}
  DecodeError(DecodeError&&) noexcept = default;
  DecodeError& operator=(const DecodeError& other) {
    if (this != &other) data_ = other.data_ ? std::make_unique<Data>(*other.data_) : nullptr;
    return *this;
  }
  DecodeError& operator=(DecodeError&&) noexcept = default;
  ~DecodeError() = default;

  [[nodiscard]] const std::string& message() const noexcept { return data_ ? data_->message : empty_message(); }
  [[nodiscard]] const std::optional<Position>& position() const noexcept {
    return data_ ? data_->position : no_position();
  }
  void set_position(Position p) {
    if (!data_) data_ = std::make_unique<Data>();
    data_->position = p;
  }

  // The message, followed by " at line {} column {}" when it has a position.
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const DecodeError& a, const DecodeError& b) {
    return a.message() == b.message() && a.position() == b.position();
  }

 private:
  struct Data {
    std::string message;
    std::optional<Position> position;
  };
  static const std::string& empty_message() noexcept;
  static const std::optional<Position>& no_position() noexcept;

  // Held behind one pointer so that every reader's result, which carries an
  // error only on failure, stays small on the success path.
  std::unique_ptr<Data> data_;
};

template <class T>
using Decoded = tl::expected<T, DecodeError>;

[[nodiscard]] inline tl::unexpected<DecodeError> fail(std::string message) {
  return tl::unexpected(DecodeError(std::move(message)));
}

}  // namespace corvane::core::encoding

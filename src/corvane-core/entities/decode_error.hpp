#pragma once

#include <ostream>
#include <string>
#include <variant>

#include "corvane-core/hash/hex.hpp"

namespace corvane::core::entities {

// Why the data of an inline entity could not be decoded to bytes.
class DecodeError {
 public:
  enum class Kind : std::uint8_t { Base64, Hex };

  // The Base64 decoder's description of the fault.
  [[nodiscard]] static DecodeError base64(std::string description) {
    DecodeError e;
    e.cause_ = Base64Fault{std::move(description)};
    return e;
  }
  [[nodiscard]] static DecodeError hex(hash::HexDecodeError error) {
    DecodeError e;
    e.cause_ = error;
    return e;
  }

  [[nodiscard]] Kind kind() const noexcept { return cause_.index() == 0 ? Kind::Base64 : Kind::Hex; }
  // The Base64 description; empty for a hex fault.
  [[nodiscard]] const std::string& base64_description() const noexcept;
  // The hex fault; only meaningful for Kind::Hex.
  [[nodiscard]] const hash::HexDecodeError* hex_error() const noexcept {
    return std::get_if<hash::HexDecodeError>(&cause_);
  }

  // "base64 decode error: {}" or "hex decode error: {}".
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const DecodeError&, const DecodeError&) = default;

 private:
  struct Base64Fault {
    std::string description;
    friend bool operator==(const Base64Fault&, const Base64Fault&) = default;
  };
  DecodeError() = default;

  std::variant<Base64Fault, hash::HexDecodeError> cause_;
};

std::ostream& operator<<(std::ostream& os, const DecodeError& e);

}  // namespace corvane::core::entities

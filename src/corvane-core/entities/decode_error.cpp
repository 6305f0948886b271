/*
 * Turns a decoding fault into text by asking the variant which cause it holds: a Base64 fault
 * supplies its stored description, a hex fault its own to_string().
 */
#include "corvane-core/entities/decode_error.hpp"

namespace corvane::core::entities {

const std::string& DecodeError::base64_description() const noexcept {
  // Returned by reference, so it must outlive the call.
  static const std::string none;
  const auto* fault = std::get_if<Base64Fault>(&cause_);
  return fault ? fault->description : none;
}

std::string DecodeError::to_string() const {
  if (const auto* fault = std::get_if<Base64Fault>(&cause_)) return "base64 decode error: " + fault->description;
  return "hex decode error: " + std::get<hash::HexDecodeError>(cause_).to_string();
}

std::ostream& operator<<(std::ostream& os, const DecodeError& e) { return os << e.to_string(); }

}  // namespace corvane::core::entities

/*
 * Turns an error value into display text: the kind picks the prefix, and the payload supplies the
 * rest, either its own string or the carried error's to_string().
 */
#include "corvane-compression/compression_error.hpp"

#include <fmt/format.h>

namespace corvane::compression {

const std::string& CompressionError::detail() const noexcept {
  // Callers get a reference, so the fallback must outlive the call; static storage gives that when
  // the payload holds an error and no string.
  static const std::string empty;
  const auto* text = std::get_if<std::string>(&payload_);
  return text ? *text : empty;
}

std::string CompressionError::to_string() const {
  switch (kind_) {
    case Kind::Analysis:
      return fmt::format("Analysis error: {}", detail());
    case Kind::InvalidSession:
      return fmt::format("Invalid session: {}", detail());
    case Kind::Factory:
      // The two-argument constructor accepts any kind, so a Factory error may hold a plain string;
      // factory_error() is then null and only the prefix is printed.
      return fmt::format("Factory error: {}", factory_error() ? factory_error()->to_string() : std::string());
    case Kind::Core:
      return fmt::format("Core error: {}", core_error() ? core_error()->to_string() : std::string());
    case Kind::Serialization:
      return fmt::format("Serialization error: {}", detail());
    case Kind::Configuration:
      return fmt::format("Configuration error: {}", detail());
    case Kind::NoCommittedVertices:
      return "No committed vertices in session";
    case Kind::Internal:
      return fmt::format("Internal error: {}", detail());
  }
  // Reached only when the kind holds a value outside the enumerators.
  return {};
}

std::ostream& operator<<(std::ostream& os, const CompressionError& e) { return os << e.to_string(); }

}  // namespace corvane::compression

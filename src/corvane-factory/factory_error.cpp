/*
 * Builds an error's display text from a fixed prefix for its kind and the text it carries;
 * streaming writes that same string.
 */
#include "corvane-factory/factory_error.hpp"

namespace corvane::factory {

std::string FactoryError::to_string() const {
  switch (kind_) {
    case Kind::MissingField: return "Missing required field: " + detail_;
    case Kind::InvalidInput: return "Invalid input: " + detail_;
    case Kind::HashComputation: return "Hash computation failed: " + detail_;
    case Kind::Signature: return "Signature error: " + detail_;
    // core_ is empty when Core came in through the two-argument constructor; the prefix then
    // stands alone.
    case Kind::Core: return "Core error: " + (core_ ? core_->to_string() : std::string());
    case Kind::Serialization: return "Serialization error: " + detail_;
    case Kind::Attribution: return "Attribution error: " + detail_;
  }
  return detail_;
}

std::ostream& operator<<(std::ostream& os, const FactoryError& e) { return os << e.to_string(); }

}  // namespace corvane::factory

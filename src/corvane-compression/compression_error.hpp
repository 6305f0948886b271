#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <variant>

#include <tl/expected.hpp>

#include "corvane-core/error/corvane_error.hpp"
#include "corvane-core/memory/allowance.hpp"
#include "corvane-factory/factory_error.hpp"

namespace corvane::compression {

// The error of session analysis and compression. Each kind has one fixed
// display text around what it carries; Core shows the core error's own
// text, Factory the factory error's. The engine produces Factory, Core,
// NoCommittedVertices and Internal (budget_spent()); the other kinds are
// there for callers.
class CompressionError {
 public:
  enum class Kind : std::uint8_t {
    Analysis,             // "Analysis error: {}"
    InvalidSession,       // "Invalid session: {}"
    Factory,              // "Factory error: {}"
    Core,                 // "Core error: {}"
    Serialization,        // "Serialization error: {}"
    Configuration,        // "Configuration error: {}"
    NoCommittedVertices,  // "No committed vertices in session"
    Internal,             // "Internal error: {}"
  };

  // A kind that carries a text (Analysis, InvalidSession, Serialization,
  // Configuration, Internal).
  CompressionError(Kind kind, std::string detail) : kind_(kind), payload_(std::move(detail)) {}
  // Core, carrying the core error.
  explicit CompressionError(core::error::CorvaneError core) : kind_(Kind::Core), payload_(std::move(core)) {}
  // Factory, carrying the factory error.
  explicit CompressionError(factory::FactoryError error) : kind_(Kind::Factory), payload_(std::move(error)) {}

  [[nodiscard]] static CompressionError no_committed_vertices() {
    return CompressionError(Kind::NoCommittedVertices, std::string());
  }
  // What a compression answers when its allowance refused a take: Internal
  // with core::memory::kBudgetSpent. Front ends answer it "server busy".
  [[nodiscard]] static CompressionError budget_spent() {
    return CompressionError(Kind::Internal, std::string(core::memory::kBudgetSpent));
  }
  // The error of a maker of the braid factory the engine called:
  // budget_spent() when the maker was refused its allowance, as for the
  // engine's own takes; else Factory.
  [[nodiscard]] static CompressionError of_factory(factory::FactoryError error) {
    if (error == factory::FactoryError::budget_spent()) return budget_spent();
    return CompressionError(std::move(error));
  }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The carried text; empty for the kinds that carry an error or nothing.
  [[nodiscard]] const std::string& detail() const noexcept;
  // The carried core error of a Core failure, else null.
  [[nodiscard]] const core::error::CorvaneError* core_error() const noexcept {
    return std::get_if<core::error::CorvaneError>(&payload_);
  }
  // The carried factory error of a Factory failure, else null.
  [[nodiscard]] const factory::FactoryError* factory_error() const noexcept {
    return std::get_if<factory::FactoryError>(&payload_);
  }
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const CompressionError&, const CompressionError&) = default;

 private:
  Kind kind_;
  std::variant<std::string, core::error::CorvaneError, factory::FactoryError> payload_;
};

std::ostream& operator<<(std::ostream& os, const CompressionError& e);

template <class T>
using CompressionExpected = tl::expected<T, CompressionError>;

}  // namespace corvane::compression

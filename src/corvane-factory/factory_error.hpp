#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "corvane-core/error/corvane_error.hpp"
#include "corvane-core/memory/allowance.hpp"

namespace corvane::factory {

// The error of the braid factory and of reward calculation. Each kind has one
// fixed display text around what it carries; `Core` carries the builder's
// error and shows that error's own text.
class FactoryError {
 public:
  enum class Kind : std::uint8_t {
    MissingField,    // "Missing required field: {}"
    InvalidInput,    // "Invalid input: {}"
    HashComputation, // "Hash computation failed: {}"
    Signature,       // "Signature error: {}"
    Core,            // "Core error: {}"
    Serialization,   // "Serialization error: {}"
    Attribution,     // "Attribution error: {}"
  };

  // Any kind but Core, with its text.
  FactoryError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  // Core, carrying the core error.
  explicit FactoryError(core::error::CorvaneError core) : kind_(Kind::Core), core_(std::move(core)) {}

  static FactoryError invalid_input(std::string detail) { return {Kind::InvalidInput, std::move(detail)}; }
  static FactoryError serialization(std::string detail) { return {Kind::Serialization, std::move(detail)}; }
  static FactoryError attribution(std::string detail) { return {Kind::Attribution, std::move(detail)}; }
  // What a calculation or a maker answers when its allowance refused a
  // take: Attribution with core::memory::kBudgetSpent.
  static FactoryError budget_spent() { return attribution(std::string(core::memory::kBudgetSpent)); }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The carried text; empty for Core.
  [[nodiscard]] const std::string& detail() const noexcept { return detail_; }
  // The carried core error of a Core failure.
  [[nodiscard]] const std::optional<core::error::CorvaneError>& core() const noexcept { return core_; }
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const FactoryError&, const FactoryError&) = default;

 private:
  Kind kind_;
  std::string detail_;
  std::optional<core::error::CorvaneError> core_;
};

std::ostream& operator<<(std::ostream& os, const FactoryError& e);

}  // namespace corvane::factory

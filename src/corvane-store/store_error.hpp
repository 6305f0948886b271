#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

#include <tl/expected.hpp>

#include "corvane-core/memory/allowance.hpp"

namespace corvane::store {

// The error of every braid store. Each kind carries one text and displays as
// a fixed phrase followed by it.
struct StoreError {
  enum class Kind : std::uint8_t {
    NotFound,       // "Braid not found: {}"
    AlreadyExists,  // "Braid already exists: {}"
    InvalidQuery,   // "Invalid query: {}"
    Serialization,  // "Serialization error: {}"
    Index,          // "Index error: {}"
    Connection,     // "Connection error: {}"
    Transaction,    // "Transaction error: {}"
    TaskJoin,       // "Task join error: {}"
    Internal,       // "Internal error: {}"
    TooLarge,       // "Braid too large: {}"
  };

  Kind kind;
  std::string message;

  // What a read answers when its allowance refused a take: Internal with
  // core::memory::kBudgetSpent.
  [[nodiscard]] static StoreError budget_spent() { return {Kind::Internal, std::string(core::memory::kBudgetSpent)}; }

  // What a write answers for a braid whose decoded form would hold more
  // than one stored braid may (`limit` bytes): nothing is stored, since no
  // read could take it back within the budget.
  [[nodiscard]] static StoreError too_large(std::size_t holds, std::size_t limit);
  // The same for a braid whose decoded form is known to hold at least
  // `floor` bytes, found before its record is written (or before the braid
  // is built).
  [[nodiscard]] static StoreError too_large_floor(std::size_t floor, std::size_t limit);

  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const StoreError&, const StoreError&) = default;
};

std::ostream& operator<<(std::ostream& os, const StoreError& e);

template <class T>
using StoreResult = tl::expected<T, StoreError>;

}  // namespace corvane::store

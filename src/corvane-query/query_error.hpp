#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include <tl/expected.hpp>

#include "corvane-core/encoding/messages.hpp"
#include "corvane-core/memory/allowance.hpp"
#include "corvane-core/types/content_hash.hpp"
#include "corvane-store/store_error.hpp"

namespace corvane::query {

// The error of the provenance walk and the query engine. Each kind has one
// fixed display text around what it carries; `Store` carries the store's
// error and shows its text.
class QueryError {
 public:
  enum class Kind : std::uint8_t {
    BraidNotFound,     // "Braid not found: {}" (the content hash)
    InvalidQuery,      // "Invalid query: {}"
    MaxDepthExceeded,  // "Maximum traversal depth ({}) exceeded"
    CycleDetected,     // "Cycle detected in provenance graph"
    Store,             // "Store error: {}"
    TaskJoin,          // "Task join error: {}"
    Serialization,     // "Serialization error: {}"
    Internal,          // "Internal error: {}"
  };

  static QueryError braid_not_found(const core::types::ContentHash& hash) {
    return QueryError(Kind::BraidNotFound, core::encoding::messages::quoted_value(hash.view()));
  }
  static QueryError invalid_query(std::string detail) { return QueryError(Kind::InvalidQuery, std::move(detail)); }
  static QueryError max_depth_exceeded(std::uint32_t depth) {
    QueryError e(Kind::MaxDepthExceeded, {});
    e.depth_ = depth;
    return e;
  }
  static QueryError cycle_detected() { return QueryError(Kind::CycleDetected, {}); }
  static QueryError task_join(std::string detail) { return QueryError(Kind::TaskJoin, std::move(detail)); }
  static QueryError serialization(std::string detail) { return QueryError(Kind::Serialization, std::move(detail)); }
  static QueryError internal(std::string detail) { return QueryError(Kind::Internal, std::move(detail)); }
  // What a walk or an export answers when its allowance refused a take:
  // Internal with core::memory::kBudgetSpent.
  static QueryError budget_spent() { return internal(std::string(core::memory::kBudgetSpent)); }
  // Store, carrying the store's error unchanged.
  QueryError(store::StoreError error) : kind_(Kind::Store), store_(std::move(error)) {}  // NOLINT
  // The error of a store read the engine made: budget_spent() when the read
  // was refused its allowance, as for the engine's own takes; else Store.
  static QueryError of_store_read(store::StoreError error) {
    if (error == store::StoreError::budget_spent()) return budget_spent();
    return QueryError(std::move(error));
  }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The carried text (the hash of BraidNotFound); empty for the kinds
  // without one.
  [[nodiscard]] const std::string& detail() const noexcept { return detail_; }
  [[nodiscard]] const std::optional<store::StoreError>& store_error() const noexcept { return store_; }
  [[nodiscard]] std::uint32_t depth() const noexcept { return depth_; }
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const QueryError&, const QueryError&) = default;

 private:
  QueryError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
  std::optional<store::StoreError> store_;
  std::uint32_t depth_ = 0;
};

std::ostream& operator<<(std::ostream& os, const QueryError& e);

template <class T>
using QueryResult = tl::expected<T, QueryError>;

}  // namespace corvane::query

#pragma once

#include <cstdint>
#include <string>

#include "corvane-store/store_error.hpp"
#include "oskel/engine_error.hpp"
#include "oskel/error.hpp"

namespace corvane::store_oskel {

// The persistent store's own error. Each kind keeps only the display text of
// what caused it; callers of the store see it converted into a StoreError.
struct OskelError {
  enum class Kind : std::uint8_t {
    DatabaseOpen,   // "Database open error: {}"
    Read,           // "Read error: {}": a table could not be opened
    Write,          // "Write error: {}": an index row could not be inserted
    Delete,         // "Delete error: {}": an index row could not be removed
    Serialization,  // "Serialization error: {}": a braid record could not be written or read
    NotFound,       // "Record not found: {}" (no operation makes it)
    Transaction,    // "Transaction error: {}": a write transaction could not begin or commit
  };

  Kind kind;
  std::string text;

  // The conversions the store's steps use by default.
  [[nodiscard]] static OskelError from(const oskel::TableError& e);
  [[nodiscard]] static OskelError from(const oskel::StorageError& e);
  // Any engine error, whatever its kind, as a Read error with its text.
  [[nodiscard]] static OskelError from(const oskel::Error& e);
  [[nodiscard]] static OskelError from(const oskel::DatabaseError& e);
  [[nodiscard]] static OskelError from(const oskel::TransactionError& e);
  [[nodiscard]] static OskelError from(const oskel::CommitError& e);

  [[nodiscard]] std::string to_string() const;
  // NotFound keeps its text as a not-found store error; every other kind
  // becomes an internal store error carrying this error's whole display text.
  [[nodiscard]] store::StoreError to_store_error() const;

  friend bool operator==(const OskelError&, const OskelError&) = default;
};

}  // namespace corvane::store_oskel

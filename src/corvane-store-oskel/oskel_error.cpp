/*
 * Turns engine failures into the store's own error and then into the StoreError its callers get:
 * the overload of from picks the kind by the engine error's type alone, and to_store_error builds
 * on to_string.
 */
#include "corvane-store-oskel/oskel_error.hpp"

#include "oskel/engine_error.hpp"
#include "oskel/error.hpp"

namespace corvane::store_oskel {

OskelError OskelError::from(const oskel::TableError& e) { return {Kind::Read, e.to_string()}; }
OskelError OskelError::from(const oskel::StorageError& e) { return {Kind::Read, e.to_string()}; }
OskelError OskelError::from(const oskel::Error& e) { return {Kind::Read, e.to_string()}; }
OskelError OskelError::from(const oskel::DatabaseError& e) { return {Kind::DatabaseOpen, e.to_string()}; }
// Begin and commit failures share one kind, so only the text tells them apart.
OskelError OskelError::from(const oskel::TransactionError& e) { return {Kind::Transaction, e.to_string()}; }
OskelError OskelError::from(const oskel::CommitError& e) { return {Kind::Transaction, e.to_string()}; }

std::string OskelError::to_string() const {
  // Stays empty for a value outside the enumerators, which then shows its text alone.
  const char* phrase = "";
  switch (kind) {
    case Kind::DatabaseOpen: phrase = "Database open error: "; break;
    case Kind::Read: phrase = "Read error: "; break;
    case Kind::Write: phrase = "Write error: "; break;
    case Kind::Delete: phrase = "Delete error: "; break;
    case Kind::Serialization: phrase = "Serialization error: "; break;
    case Kind::NotFound: phrase = "Record not found: "; break;
    case Kind::Transaction: phrase = "Transaction error: "; break;
  }
  return phrase + text;
}

store::StoreError OskelError::to_store_error() const {
  if (kind == Kind::NotFound) return {store::StoreError::Kind::NotFound, text};
  // The phrase keeps the kind readable once it becomes Internal: Write with "x" gives "Write
  // error: x".
  return {store::StoreError::Kind::Internal, to_string()};
}

}  // namespace corvane::store_oskel

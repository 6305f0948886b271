/*
 * Turns a TableError into text, and into a StorageError for callers that pass on storage failures
 * alone; the second conversion builds its message from the first.
 */
#include "oskel/tree_store/table_error.hpp"

namespace oskel::tree_store {

std::string TableError::to_string() const {
  switch (kind_) {
    case Kind::Storage:
      return storage_.to_string();
    case Kind::TableDoesNotExist:
      return "Table '" + table_ + "' does not exist";
    case Kind::TableExists:
      return "Table '" + table_ + "' already exists";
    case Kind::TableAlreadyOpen:
      return "Table '" + table_ + "' already opened at: " + format_location(opened_at_);
    case Kind::TableIsMultimap:
      return table_ + " is a multimap table";
    case Kind::TableIsNotMultimap:
      return table_ + " is not a multimap table";
    case Kind::TableTypeMismatch:
      // Both names are dereferenced unchecked, because table_type_mismatch, the one factory for
      // this kind, sets them both.
      return table_ + " is of type Table<" + key_->name() + ", " + value_->name() + ">";
    case Kind::TypeDefinitionChanged:
      // The changed type is held in key_. A width of 8 with alignment 1 prints as (width=Some(8),
      // alignment=1), and an absent width as width=None.
      return "Current definition of " + key_->name() + " does not match stored definition (width=" +
             (width_ ? "Some(" + std::to_string(*width_) + ")" : std::string("None")) +
             ", alignment=" + std::to_string(alignment_) + ")";
  }
  return {};
}

StorageError TableError::into_storage_error_or_corrupted(const std::string& message) const {
  if (kind_ == Kind::Storage) return storage_;
  return StorageError::corrupted(message + ": " + to_string());
}

}  // namespace oskel::tree_store

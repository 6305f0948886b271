#pragma once

// One error type for callers that handle every engine error alike: each kind
// of the specific error types, with the wrapped storage errors flattened into
// the storage kinds. Display texts are those of the specific kinds.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "oskel/error.hpp"
#include "oskel/tree_store/table_error.hpp"

namespace oskel {

using TableError = tree_store::TableError;

class Error {
 public:
  enum class Kind : std::uint8_t {
    DatabaseAlreadyOpen,
    InvalidSavepoint,
    RepairAborted,
    PersistentSavepointExists,
    EphemeralSavepointExists,
    TransactionInProgress,
    Corrupted,
    UpgradeRequired,
    ValueTooLarge,
    TableTypeMismatch,
    TableIsMultimap,
    TableIsNotMultimap,
    TypeDefinitionChanged,
    TableDoesNotExist,
    TableExists,
    TableAlreadyOpen,
    Io,
    PreviousIo,
    LockPoisoned,
    ReadTransactionStillInUse,
  };

  // Each conversion keeps the kind of the same text; a wrapped storage error
  // becomes its own storage kind.
  // NOLINTBEGIN(google-explicit-constructor)
  Error(StorageError error);
  Error(TableError error);
  Error(DatabaseError error);
  Error(TransactionError error);
  Error(CommitError error);
  Error(SavepointError error);
  Error(UpgradeError error);
  Error(CompactionError error);
  // NOLINTEND(google-explicit-constructor)

  [[nodiscard]] Kind kind() const { return kind_; }
  //! The error as it was raised (its storage error for wrapped ones).
  [[nodiscard]] const std::variant<StorageError, TableError, DatabaseError, TransactionError, SavepointError,
                                   UpgradeError, CompactionError>&
  source() const {
    return source_;
  }
  [[nodiscard]] std::string to_string() const;

 private:
  template <class Exclusive>
  void from_exclusive(const Exclusive& error);

  Kind kind_ = Kind::Corrupted;
  std::variant<StorageError, TableError, DatabaseError, TransactionError, SavepointError, UpgradeError,
               CompactionError>
      source_;
};

}  // namespace oskel

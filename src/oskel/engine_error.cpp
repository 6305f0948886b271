/*
 * Folds the error types of the separate operations into one Error, which holds a flat kind_ to
 * branch on and a source_ variant with the error it came from. Storage failures are unwrapped: the
 * kind comes from storage_kind and the inner StorageError becomes the source, so an I/O failure
 * looks the same whether a table or a commit hit it. Other errors are kept whole as the source.
 */
#include "oskel/engine_error.hpp"

#include <utility>

namespace oskel {

namespace {

// The switch has no default, so a compiler can warn when a new StorageError kind lacks a case; a
// value outside the enumerators falls through to Corrupted.
Error::Kind storage_kind(StorageError::Kind kind) {
  switch (kind) {
    case StorageError::Kind::Corrupted:
      return Error::Kind::Corrupted;
    case StorageError::Kind::ValueTooLarge:
      return Error::Kind::ValueTooLarge;
    case StorageError::Kind::Io:
      return Error::Kind::Io;
    case StorageError::Kind::PreviousIo:
      return Error::Kind::PreviousIo;
    case StorageError::Kind::LockPoisoned:
      return Error::Kind::LockPoisoned;
  }
  return Error::Kind::Corrupted;
}

}  // namespace

// Initialisers run in declaration order, so kind_ must be declared before source_: the error has
// to be read before it is moved from.
Error::Error(StorageError error) : kind_(storage_kind(error.kind())), source_(std::move(error)) {}

// The previous_io source is only a placeholder to construct the variant; each path through the
// body replaces it.
Error::Error(TableError error) : source_(StorageError::previous_io()) {
  using K = TableError::Kind;
  switch (error.kind()) {
    case K::Storage:
      kind_ = storage_kind(error.storage_error().kind());
      source_ = error.storage_error();
      return;
    case K::TableTypeMismatch:
      kind_ = Kind::TableTypeMismatch;
      break;
    case K::TableIsMultimap:
      kind_ = Kind::TableIsMultimap;
      break;
    case K::TableIsNotMultimap:
      kind_ = Kind::TableIsNotMultimap;
      break;
    case K::TypeDefinitionChanged:
      kind_ = Kind::TypeDefinitionChanged;
      break;
    case K::TableDoesNotExist:
      kind_ = Kind::TableDoesNotExist;
      break;
    case K::TableExists:
      kind_ = Kind::TableExists;
      break;
    case K::TableAlreadyOpen:
      kind_ = Kind::TableAlreadyOpen;
      break;
  }
  source_ = std::move(error);
}

Error::Error(DatabaseError error) : source_(StorageError::previous_io()) {
  switch (error.kind()) {
    case DatabaseError::Kind::Storage:
      kind_ = storage_kind(error.storage().kind());
      // An error that names its file keeps the name.
      if (!error.file().empty()) break;
      // Returning here keeps the bare StorageError; the assignment after the switch would put the
      // DatabaseError wrapper back.
      source_ = error.storage();
      return;
    case DatabaseError::Kind::DatabaseAlreadyOpen:
      kind_ = Kind::DatabaseAlreadyOpen;
      break;
    case DatabaseError::Kind::RepairAborted:
      kind_ = Kind::RepairAborted;
      break;
    case DatabaseError::Kind::UpgradeRequired:
      kind_ = Kind::UpgradeRequired;
      break;
  }
  source_ = std::move(error);
}

Error::Error(TransactionError error) : source_(StorageError::previous_io()) {
  if (error.kind() == TransactionError::Kind::Storage) {
    kind_ = storage_kind(error.storage().kind());
    source_ = error.storage();
    return;
  }
  // Reached for whatever is not Storage, so a further TransactionError kind would need its own
  // branch.
  kind_ = Kind::ReadTransactionStillInUse;
  source_ = std::move(error);
}

Error::Error(CommitError error) : kind_(storage_kind(error.storage().kind())), source_(error.storage()) {}

Error::Error(SavepointError error) : source_(StorageError::previous_io()) {
  if (error.kind() == SavepointError::Kind::Storage) {
    kind_ = storage_kind(error.storage().kind());
    source_ = error.storage();
    return;
  }
  kind_ = Kind::InvalidSavepoint;
  source_ = std::move(error);
}

// Shared by UpgradeError and CompactionError, which name their kinds alike; both instantiations
// are in the constructors below.
template <class Exclusive>
void Error::from_exclusive(const Exclusive& error) {
  using K = typename Exclusive::Kind;
  switch (error.kind()) {
    case K::Storage:
      kind_ = storage_kind(error.storage().kind());
      source_ = error.storage();
      return;
    case K::PersistentSavepointExists:
      kind_ = Kind::PersistentSavepointExists;
      break;
    case K::EphemeralSavepointExists:
      kind_ = Kind::EphemeralSavepointExists;
      break;
    case K::TransactionInProgress:
      kind_ = Kind::TransactionInProgress;
      break;
  }
  source_ = error;
}

Error::Error(UpgradeError error) : source_(StorageError::previous_io()) { from_exclusive(error); }

Error::Error(CompactionError error) : source_(StorageError::previous_io()) { from_exclusive(error); }

std::string Error::to_string() const {
  // The text comes from the held error alone; kind_ plays no part.
  return std::visit([](const auto& e) { return e.to_string(); }, source_);
}

}  // namespace oskel

#pragma once

// Errors of the storage engine. Every kind has one fixed display text, which
// the layers above pass on as they are.

#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <utility>
#include <variant>

namespace oskel {

class ReadTransaction;

//! "file:line:column", the display form of a source location.
[[nodiscard]] std::string format_location(const std::source_location& where);

//! An error of the operating system or of the byte store under the engine.
struct IoError {
  enum class Kind : std::uint8_t {
    Os,             //!< an operating-system error code
    InvalidData,    //!< bytes that cannot be what they claim to be
    InvalidInput,   //!< a request outside the store's range
    UnexpectedEof,  //!< a read that stopped making progress
    WriteZero,      //!< a write that stopped making progress
  };

  Kind kind = Kind::Os;
  int os_code = 0;      //!< errno value for `Os`
  std::string message;  //!< text of the non-`Os` kinds

  static IoError from_errno(int code) { return IoError{Kind::Os, code, {}}; }
  static IoError invalid_data() { return IoError{Kind::InvalidData, 0, "invalid data"}; }
  static IoError of(Kind kind, std::string message) { return IoError{kind, 0, std::move(message)}; }

  [[nodiscard]] std::string to_string() const;
};

//! The engine's basic error: anything that can go wrong while pages are read,
//! written, checked or allocated.
class StorageError {
 public:
  enum class Kind : std::uint8_t { Corrupted, ValueTooLarge, Io, PreviousIo, LockPoisoned };

  static StorageError corrupted(std::string text) { return StorageError(Kind::Corrupted, std::move(text)); }
  static StorageError value_too_large(std::uint64_t len) { return StorageError(Kind::ValueTooLarge, len); }
  static StorageError io(IoError error) { return StorageError(Kind::Io, std::move(error)); }
  static StorageError previous_io() { return StorageError(Kind::PreviousIo, std::monostate{}); }
  static StorageError lock_poisoned(std::source_location where = std::source_location::current()) {
    return StorageError(Kind::LockPoisoned, where);
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  //! The text of a `Corrupted` error (empty for the other kinds).
  [[nodiscard]] const std::string& corrupted_text() const;
  //! The I/O error of an `Io` error; the kind must be `Io`.
  [[nodiscard]] const IoError& io_error() const;
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const StorageError& a, const StorageError& b) { return a.to_string() == b.to_string(); }

 private:
  using Payload = std::variant<std::monostate, std::string, std::uint64_t, IoError, std::source_location>;
  StorageError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
};

//! The error of opening a database.
class DatabaseError {
 public:
  enum class Kind : std::uint8_t { DatabaseAlreadyOpen, RepairAborted, UpgradeRequired, Storage };

  static DatabaseError database_already_open() { return DatabaseError(Kind::DatabaseAlreadyOpen, 0, {}); }
  static DatabaseError repair_aborted() { return DatabaseError(Kind::RepairAborted, 0, {}); }
  static DatabaseError upgrade_required(std::uint8_t found) { return DatabaseError(Kind::UpgradeRequired, found, {}); }
  // NOLINTNEXTLINE(google-explicit-constructor): a storage error converts the way the layers pass it up.
  DatabaseError(StorageError error) : kind_(Kind::Storage), storage_(std::move(error)) {}

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::uint8_t found_version() const { return found_version_; }
  //! The wrapped storage error; the kind must be `Storage`.
  [[nodiscard]] const StorageError& storage() const;
  //! The same error naming the file it is about ("{file}: {text}"). One
  //! that names a file already keeps that name: the innermost step knows
  //! best which file failed (the temporary file of a new database, say).
  [[nodiscard]] DatabaseError in_file(std::string file) &&;
  //! The file the error names; empty when it names none.
  [[nodiscard]] const std::string& file() const { return file_; }
  [[nodiscard]] std::string to_string() const;

 private:
  DatabaseError(Kind kind, std::uint8_t found, std::monostate)
      : kind_(kind), found_version_(found), storage_(StorageError::previous_io()) {}

  Kind kind_;
  std::uint8_t found_version_ = 0;
  StorageError storage_;
  std::string file_;
};

//! The error of beginning or closing a transaction.
class TransactionError {
 public:
  enum class Kind : std::uint8_t { ReadTransactionStillInUse, Storage };

  // NOLINTNEXTLINE(google-explicit-constructor): a storage error converts the way the layers pass it up.
  TransactionError(StorageError error) : kind_(Kind::Storage), storage_(std::move(error)) {}
  //! The read transaction that could not be closed comes back inside the error.
  static TransactionError read_transaction_still_in_use(std::shared_ptr<ReadTransaction> transaction) {
    TransactionError e(StorageError::previous_io());
    e.kind_ = Kind::ReadTransactionStillInUse;
    e.transaction_ = std::move(transaction);
    return e;
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  //! The wrapped storage error; the kind must be `Storage`.
  [[nodiscard]] const StorageError& storage() const;
  //! Hands the read transaction of a `ReadTransactionStillInUse` error back.
  [[nodiscard]] std::shared_ptr<ReadTransaction> take_transaction() { return std::move(transaction_); }
  //! The storage error of a `Storage` error. Only the start of a write
  //! transaction, which never reports a reader still in use, may call this.
  [[nodiscard]] StorageError into_storage_error() &&;
  [[nodiscard]] std::string to_string() const;

 private:
  Kind kind_;
  StorageError storage_;
  std::shared_ptr<ReadTransaction> transaction_;
};

//! The error of a commit: always a storage error.
class CommitError {
 public:
  enum class Kind : std::uint8_t { Storage };

  // NOLINTNEXTLINE(google-explicit-constructor): a storage error converts the way the layers pass it up.
  CommitError(StorageError error) : storage_(std::move(error)) {}

  [[nodiscard]] Kind kind() const { return Kind::Storage; }
  [[nodiscard]] const StorageError& storage() const { return storage_; }
  [[nodiscard]] std::string to_string() const { return storage_.to_string(); }

 private:
  StorageError storage_;
};

//! The error of creating, finding or restoring a savepoint.
class SavepointError {
 public:
  enum class Kind : std::uint8_t { InvalidSavepoint, Storage };

  // NOLINTNEXTLINE(google-explicit-constructor): a storage error converts the way the layers pass it up.
  SavepointError(StorageError error) : kind_(Kind::Storage), storage_(std::move(error)) {}
  static SavepointError invalid_savepoint() {
    SavepointError e(StorageError::previous_io());
    e.kind_ = Kind::InvalidSavepoint;
    return e;
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  //! The wrapped storage error; the kind must be `Storage`.
  [[nodiscard]] const StorageError& storage() const;
  [[nodiscard]] std::string to_string() const;

 private:
  Kind kind_;
  StorageError storage_;
};

//! The error of an operation that needs the database to itself: no
//! savepoint and no other transaction. `Operation` keeps the errors of
//! different operations apart as types; their kinds and texts are the same.
template <class Operation>
class ExclusiveOperationError {
 public:
  enum class Kind : std::uint8_t {
    PersistentSavepointExists,
    EphemeralSavepointExists,
    TransactionInProgress,
    Storage,
  };

  // NOLINTNEXTLINE(google-explicit-constructor): a storage error converts the way the layers pass it up.
  ExclusiveOperationError(StorageError error) : kind_(Kind::Storage), storage_(std::move(error)) {}
  static ExclusiveOperationError persistent_savepoint_exists() { return of(Kind::PersistentSavepointExists); }
  static ExclusiveOperationError ephemeral_savepoint_exists() { return of(Kind::EphemeralSavepointExists); }
  static ExclusiveOperationError transaction_in_progress() { return of(Kind::TransactionInProgress); }

  [[nodiscard]] Kind kind() const { return kind_; }
  //! The wrapped storage error; only meaningful for `Storage`.
  [[nodiscard]] const StorageError& storage() const { return storage_; }
  [[nodiscard]] std::string to_string() const {
    switch (kind_) {
      case Kind::PersistentSavepointExists:
        return "Persistent savepoint exists. Operation cannot be performed.";
      case Kind::EphemeralSavepointExists:
        return "Ephemeral savepoint exists. Operation cannot be performed.";
      case Kind::TransactionInProgress:
        return "A transaction is still in progress. Operation cannot be performed.";
      case Kind::Storage:
        return storage_.to_string();
    }
    return {};
  }

 private:
  static ExclusiveOperationError of(Kind kind) {
    ExclusiveOperationError e(StorageError::previous_io());
    e.kind_ = kind;
    return e;
  }

  Kind kind_;
  StorageError storage_;
};

struct UpgradeOperation;
struct CompactionOperation;
//! The error of upgrading the file format.
using UpgradeError = ExclusiveOperationError<UpgradeOperation>;
//! The error of compacting the file.
using CompactionError = ExclusiveOperationError<CompactionOperation>;

}  // namespace oskel

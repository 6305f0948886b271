/*
 * Turns the engine's error values into their display texts and guards access to what they wrap.
 * Each `to_string` picks a text by kind; a `Storage` kind passes the work to its StorageError,
 * which passes an `Io` kind on to IoError, and DatabaseError may put a file name in front.
 * StorageError's equality operator compares these texts, so editing one can change which errors
 * count as equal.
 */
#include "oskel/error.hpp"

#include <system_error>

#include "oskel/invariant.hpp"

namespace oskel {

std::string format_location(const std::source_location& where) {
  return std::string(where.file_name()) + ":" + std::to_string(where.line()) + ":" + std::to_string(where.column());
}

std::string IoError::to_string() const {
  if (kind == Kind::Os) {
    return std::system_category().message(os_code) + " (os error " + std::to_string(os_code) + ")";
  }
  return message;
}

const std::string& StorageError::corrupted_text() const {
  // The result is a reference, so the fallback for kinds without a text must outlive the call.
  static const std::string empty;
  if (const auto* text = std::get_if<std::string>(&payload_)) return *text;
  return empty;
}

const IoError& StorageError::io_error() const {
  OSKEL_ASSERT(kind_ == Kind::Io);
  return std::get<IoError>(payload_);
}

std::string StorageError::to_string() const {
  switch (kind_) {
    case Kind::Corrupted:
      return "DB corrupted: " + std::get<std::string>(payload_);
    case Kind::ValueTooLarge:
      return "The value (length=" + std::to_string(std::get<std::uint64_t>(payload_)) +
             ") being inserted exceeds the maximum of 3GiB";
    case Kind::Io:
      return "I/O error: " + std::get<IoError>(payload_).to_string();
    case Kind::PreviousIo:
      return "Previous I/O error occurred. Please close and re-open the database.";
    case Kind::LockPoisoned:
      return "Poisoned internal lock: " + format_location(std::get<std::source_location>(payload_));
  }
  return {};
}

const StorageError& DatabaseError::storage() const {
  // For the other kinds `storage_` holds only a `previous_io` filler, which would read as a
  // failure that never happened.
  OSKEL_ASSERT(kind_ == Kind::Storage);
  return storage_;
}

DatabaseError DatabaseError::in_file(std::string file) && {
  // The first name wins: naming "a" and then "b" leaves "a". An empty name changes nothing.
  if (file_.empty()) file_ = std::move(file);
  return std::move(*this);
}

std::string DatabaseError::to_string() const {
  std::string text;
  switch (kind_) {
    case Kind::DatabaseAlreadyOpen:
      text = "Database already open. Cannot acquire lock.";
      break;
    case Kind::RepairAborted:
      text = "Database repair aborted.";
      break;
    case Kind::UpgradeRequired:
      text = "Manual upgrade required. Expected file format version 2, but file is version " +
             std::to_string(found_version_);
      break;
    case Kind::Storage:
      text = storage_.to_string();
      break;
  }
  // With the file "x.db", a `RepairAborted` error reads "x.db: Database repair aborted."
  return file_.empty() ? text : file_ + ": " + text;
}

const StorageError& TransactionError::storage() const {
  OSKEL_ASSERT(kind_ == Kind::Storage);
  return storage_;
}

StorageError TransactionError::into_storage_error() && {
  // The check comes before the move, so a filler error is never handed on.
  OSKEL_ASSERT_MSG(kind_ == Kind::Storage, "a transaction error other than a storage error cannot become one");
  return std::move(storage_);
}

std::string TransactionError::to_string() const {
  switch (kind_) {
    case Kind::ReadTransactionStillInUse:
      return "Transaction still in use";
    case Kind::Storage:
      return storage_.to_string();
  }
  return {};
}

const StorageError& SavepointError::storage() const {
  OSKEL_ASSERT(kind_ == Kind::Storage);
  return storage_;
}

std::string SavepointError::to_string() const {
  switch (kind_) {
    case Kind::InvalidSavepoint:
      return "Savepoint is invalid or cannot be created.";
    case Kind::Storage:
      return storage_.to_string();
  }
  return {};
}

}  // namespace oskel

/*
 * Checks the engine's error types by what callers can observe: the exact text of each error, its
 * kind, and what is left of it after conversion. A storage error is built first, wrapped in the
 * error of one operation, and may then be wrapped again in the general `Error`; the tests follow
 * it along that path and, for transaction and table errors, back to a storage error. Texts are
 * compared whole, so a changed word or punctuation mark fails here. The tests share no state and
 * can run in any order.
 */
#include <gtest/gtest.h>

#include <source_location>
#include <string>
#include <vector>

#include "oskel/engine_error.hpp"
#include "oskel/error.hpp"
#include "oskel/tree_store/table_error.hpp"

namespace oskel {
namespace {

using tree_store::TypeName;

// `current()` is evaluated in this body, so the result is the place of this return statement and
// not the caller's line. Repeated calls agree, and tests must take the expected line from the
// returned value.
std::source_location opened_here() { return std::source_location::current(); }

struct TextCase {
  // Label of the row, printed when its texts differ.
  std::string what;
  std::string text;
  std::string expected;
};

TEST(EngineErrors, EveryKindDisplaysItsText) {
  const StorageError corrupted = StorageError::corrupted("bad page");
  const auto where = opened_here();
  // Built from the location itself as file:line:column, so that moving code in this file does not
  // break the expected texts.
  const std::string at = std::string(where.file_name()) + ":" + std::to_string(where.line()) + ":" +
                         std::to_string(where.column());
  // Some rows hold a derived value. 0xC0000001 is 3 * 2^30 + 1 = 3221225473, one byte more than
  // the 3 GiB the message names. `type_definition_changed` takes the alignment before the width,
  // while its text shows the width first: (1, 8) reads width=Some(8), alignment=1, and an absent
  // width reads None.
  const std::vector<TextCase> cases = {
      {"Corrupted", corrupted.to_string(), "DB corrupted: bad page"},
      {"ValueTooLarge", StorageError::value_too_large(0xC0000001).to_string(),
       "The value (length=3221225473) being inserted exceeds the maximum of 3GiB"},
      {"Io", StorageError::io(IoError::of(IoError::Kind::UnexpectedEof, "failed to fill whole buffer")).to_string(),
       "I/O error: failed to fill whole buffer"},
      {"PreviousIo", StorageError::previous_io().to_string(),
       "Previous I/O error occurred. Please close and re-open the database."},
      {"LockPoisoned", StorageError::lock_poisoned(where).to_string(), "Poisoned internal lock: " + at},
      {"TableTypeMismatch",
       TableError::table_type_mismatch("t", TypeName::internal("u64"), TypeName::user_defined("Mine")).to_string(),
       "t is of type Table<u64, Mine>"},
      {"TableIsMultimap", TableError::table_is_multimap("m").to_string(), "m is a multimap table"},
      {"TableIsNotMultimap", TableError::table_is_not_multimap("n").to_string(), "n is not a multimap table"},
      {"TypeDefinitionChanged fixed", TableError::type_definition_changed(TypeName::internal("u64"), 1, 8).to_string(),
       "Current definition of u64 does not match stored definition (width=Some(8), alignment=1)"},
      {"TypeDefinitionChanged variable",
       TableError::type_definition_changed(TypeName::internal("&str"), 1, std::nullopt).to_string(),
       "Current definition of &str does not match stored definition (width=None, alignment=1)"},
      {"TableDoesNotExist", TableError::table_does_not_exist("x").to_string(), "Table 'x' does not exist"},
      {"TableExists", TableError::table_exists("x").to_string(), "Table 'x' already exists"},
      {"TableAlreadyOpen", TableError::table_already_open("x", where).to_string(),
       "Table 'x' already opened at: " + at},
      {"Table Storage", TableError(corrupted).to_string(), "DB corrupted: bad page"},
      {"DatabaseAlreadyOpen", DatabaseError::database_already_open().to_string(),
       "Database already open. Cannot acquire lock."},
      {"RepairAborted", DatabaseError::repair_aborted().to_string(), "Database repair aborted."},
      {"UpgradeRequired", DatabaseError::upgrade_required(1).to_string(),
       "Manual upgrade required. Expected file format version 2, but file is version 1"},
      {"InvalidSavepoint", SavepointError::invalid_savepoint().to_string(),
       "Savepoint is invalid or cannot be created."},
      {"PersistentSavepointExists", UpgradeError::persistent_savepoint_exists().to_string(),
       "Persistent savepoint exists. Operation cannot be performed."},
      {"EphemeralSavepointExists", CompactionError::ephemeral_savepoint_exists().to_string(),
       "Ephemeral savepoint exists. Operation cannot be performed."},
      {"TransactionInProgress", CompactionError::transaction_in_progress().to_string(),
       "A transaction is still in progress. Operation cannot be performed."},
      {"ReadTransactionStillInUse", TransactionError::read_transaction_still_in_use(nullptr).to_string(),
       "Transaction still in use"},
  };
  // EXPECT and not ASSERT, so that one wrong text does not hide the rows after it.
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected) << c.what;
}

TEST(EngineErrors, WrappedStorageErrorsShowTheInnerTextUnchanged) {
  // A wrapper that added a prefix would change the texts the persistent
  // store passes on.
  for (const StorageError& inner : {StorageError::corrupted("x"), StorageError::previous_io(),
                                    StorageError::io(IoError::from_errno(5))}) {
    const std::string text = inner.to_string();
    EXPECT_EQ(CommitError(inner).to_string(), text);
    EXPECT_EQ(TransactionError(inner).to_string(), text);
    EXPECT_EQ(DatabaseError(inner).to_string(), text);
    EXPECT_EQ(SavepointError(inner).to_string(), text);
    EXPECT_EQ(UpgradeError(inner).to_string(), text);
    EXPECT_EQ(CompactionError(inner).to_string(), text);
    EXPECT_EQ(TableError(inner).to_string(), text);
    // Two layers deep: neither the transaction error nor the union around it may add to the text.
    EXPECT_EQ(Error(TransactionError(inner)).to_string(), text);
    // The way back is compared as a whole error, not by its text alone.
    EXPECT_EQ(TransactionError(inner).into_storage_error(), inner);
  }
}

TEST(EngineErrors, TableErrorsOfADamagedFileBecomeCorrupted) {
  // A table error that holds no storage error turns into Corrupted, and its text is joined from
  // three parts: the "DB corrupted: " prefix, the message passed here, and the table error's own
  // text.
  const auto multimap = TableError::table_is_multimap("persistent_savepoints")
                            .into_storage_error_or_corrupted("Internal error. System table is corrupted");
  EXPECT_EQ(multimap.kind(), StorageError::Kind::Corrupted);
  EXPECT_EQ(multimap.to_string(),
            "DB corrupted: Internal error. System table is corrupted: persistent_savepoints is a multimap table");

  // A storage error passes through as itself, without a second prefix.
  const StorageError io = StorageError::io(IoError::from_errno(5));
  // The kind stays Io, and the message passed in is not used.
  EXPECT_EQ(TableError(io).into_storage_error_or_corrupted("Unexpected TableError"), io);
  const StorageError corrupted = StorageError::corrupted("page 7");
  // The inner error is already Corrupted, the case where a second wrapping would show as a
  // repeated prefix; hence the comparison of texts.
  EXPECT_EQ(TableError(corrupted).into_storage_error_or_corrupted("Unexpected TableError").to_string(),
            "DB corrupted: page 7");
}

TEST(EngineErrors, TableAlreadyOpenNamesTheFirstOpen) {
  const auto first = opened_here();
  const TableError error = TableError::table_already_open("braids", first);
  EXPECT_EQ(error.opened_at().line(), first.line());
  EXPECT_NE(error.to_string().find(":" + std::to_string(first.line()) + ":"), std::string::npos);
}

TEST(EngineErrors, TheUnionKeepsKindAndText) {
  struct Case {
    // Each row's specific error converts to the union here, which is the conversion under test.
    Error error;
    Error::Kind kind;
  };
  // The order of the rows is part of the test: a row's index must equal the numeric value of its
  // kind, so a new kind goes in at its declared position. A wrapped storage error reports the
  // inner kind, as `TableError(StorageError::previous_io())` gives PreviousIo.
  const std::vector<Case> cases = {
      {DatabaseError::database_already_open(), Error::Kind::DatabaseAlreadyOpen},
      {SavepointError::invalid_savepoint(), Error::Kind::InvalidSavepoint},
      {DatabaseError::repair_aborted(), Error::Kind::RepairAborted},
      {UpgradeError::persistent_savepoint_exists(), Error::Kind::PersistentSavepointExists},
      {CompactionError::ephemeral_savepoint_exists(), Error::Kind::EphemeralSavepointExists},
      {UpgradeError::transaction_in_progress(), Error::Kind::TransactionInProgress},
      {StorageError::corrupted("c"), Error::Kind::Corrupted},
      {DatabaseError::upgrade_required(1), Error::Kind::UpgradeRequired},
      {CommitError(StorageError::value_too_large(9)), Error::Kind::ValueTooLarge},
      {TableError::table_type_mismatch("t", TypeName::internal("a"), TypeName::internal("b")),
       Error::Kind::TableTypeMismatch},
      {TableError::table_is_multimap("t"), Error::Kind::TableIsMultimap},
      {TableError::table_is_not_multimap("t"), Error::Kind::TableIsNotMultimap},
      {TableError::type_definition_changed(TypeName::internal("a"), 1, 1), Error::Kind::TypeDefinitionChanged},
      {TableError::table_does_not_exist("t"), Error::Kind::TableDoesNotExist},
      {TableError::table_exists("t"), Error::Kind::TableExists},
      {TableError::table_already_open("t", opened_here()), Error::Kind::TableAlreadyOpen},
      {DatabaseError(StorageError::io(IoError::from_errno(5))), Error::Kind::Io},
      {TableError(StorageError::previous_io()), Error::Kind::PreviousIo},
      {SavepointError(StorageError::lock_poisoned()), Error::Kind::LockPoisoned},
      {TransactionError::read_transaction_still_in_use(nullptr), Error::Kind::ReadTransactionStillInUse},
  };
  // Adding or removing a row means changing this count too.
  ASSERT_EQ(cases.size(), 20u);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].error.kind(), cases[i].kind) << i;
    // Pins the enum's numbering from 0: Corrupted, in the seventh row, must be 6. Reordering the
    // enumerators fails here even where each error still reports the right kind.
    EXPECT_EQ(static_cast<std::size_t>(cases[i].kind), i) << "declared order";
  }
  // Text survives the union for both sorts of table error, one that wraps a storage error and one
  // of its own.
  EXPECT_EQ(Error(TableError(StorageError::corrupted("z"))).to_string(), "DB corrupted: z");
  EXPECT_EQ(Error(TableError::table_exists("q")).to_string(), "Table 'q' already exists");
}

}  // namespace
}  // namespace oskel

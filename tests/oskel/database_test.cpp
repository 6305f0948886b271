// The database: opening and closing a file, the ids it hands out, the
// single writer and the snapshot readers, and what a failed commit leaves.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "database_fixture.hpp"

namespace oskel::testing {
namespace {

// Flattens both outcomes of an open into one string, so a test can compare it against the expected
// error text. An open that unexpectedly succeeds reads as "opened" in the failure message, and
// error() is never called on a success.
std::string text_of(const tl::expected<db::Database, DatabaseError>& opened) {
  return opened ? std::string("opened") : opened.error().to_string();
}

TEST(DatabaseTest, FileIsPrivateAndLockedWhileOpen) {
  // The process id keeps test processes running side by side out of each other's directory. The
  // remove_all that follows clears what an earlier process with the same id left behind, since a
  // failed ASSERT returns before the cleanup at the end.
  const auto dir = std::filesystem::temp_directory_path() / ("oskel-db-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  // Neither directory exists at this point, so create has to make both of them. That is what gives
  // the 0700 check on the parent something to test.
  const auto path = dir / "nested" / "data.oskel";
  {
    auto first = db::Database::create(path);
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    EXPECT_EQ(first->debug(), "Database");
    put(*first, {{1, "one"}});

    // `first` is still alive in this block and holds the lock, so a second create of the same path
    // has to be refused, even within the same process.
    auto second = db::Database::create(path);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind(), DatabaseError::Kind::DatabaseAlreadyOpen);
    EXPECT_EQ(second.error().to_string(), path.string() + ": Database already open. Cannot acquire lock.");

    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700);
  }
  // The end of the block destroyed `first` and with it the lock, so the same path opens again and
  // the committed value is there.
  auto again = db::Database::create(path);
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ(get(*again, 1), "one");

  // The builder's entry point takes an open descriptor and locks it the same way.
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // `again` still holds the lock here. The builder is given only a descriptor, so the message
  // comes without the path prefix that create puts in front of it.
  auto locked = db::Builder().create_file(fd);
  EXPECT_EQ(text_of(locked), "Database already open. Cannot acquire lock.");
  std::filesystem::remove_all(dir);
}

TEST(DatabaseTest, NewFileDefaultsAndCleanReopenWithoutRecovery) {
  DiskDb disk;
  {
    auto db = disk.open_with({{7, "seven"}, {8, "eight"}});
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
  }
  // The block above has destroyed the database, so this header is what a clean close leaves on the
  // disk. With recovery_required off, the open below makes no repair call.
  const auto header = disk.header();
  EXPECT_EQ(header.page_size(), 4096U);
  EXPECT_EQ(header.primary_slot().version, 2);
  EXPECT_FALSE(header.recovery_required);

  auto db = disk.open();
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  EXPECT_EQ(disk.repair_calls, 0);
  EXPECT_EQ(get(*db, 7), "seven");
  EXPECT_EQ(get(*db, 8), "eight");
}

TEST(DatabaseTest, TransactionIdsAfterOpen) {
  DiskDb disk;
  {
    // A file whose last commit has id 40.
    auto mem = tree_store::page_store::TransactionalMemory::create(std::make_unique<FaultInjectionBackend>(disk.disk),
                                                                   true, 4096, std::nullopt, 1 << 20, 1 << 20, false);
    ASSERT_TRUE(mem.has_value());
    ASSERT_TRUE((*mem)->begin_writable().has_value());
    // The 40 passed here is the transaction id the file ends with, and the ids expected below are
    // counted from it.
    ASSERT_TRUE((*mem)->commit(std::nullopt, std::nullopt, std::nullopt, 40, false, true).has_value());
  }
  auto db = disk.open();
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  {
    auto first = db->begin_write();
    ASSERT_TRUE(first.has_value());
    // The file ends at 40 and the first id handed out is 43, so 41 and 42 are already gone when
    // open returns. This transaction is dropped uncommitted at the end of the block, and its id is
    // not given out again: the next is 44.
    EXPECT_EQ(first->transaction_id(), 43U);
  }
  // Ids go on whether or not the transaction before committed.
  auto second = db->begin_write();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->transaction_id(), 44U);
  ASSERT_TRUE(second->commit().has_value());
  // A commit without changes is a commit all the same.
  EXPECT_EQ(disk.header().primary_slot().transaction_id, 44U);
  auto third = db->begin_write();
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->transaction_id(), 45U);
}

TEST(DatabaseTest, ReadersSeeTheLatestCommitIncludingNonDurableOnes) {
  DiskDb disk;
  auto db = disk.open_with({{1, "durable"}});
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  // Must begin before the pending commit below. The snapshot is fixed here, so this reader goes on
  // seeing "durable" while a new one sees "pending".
  auto before = db->begin_read();
  ASSERT_TRUE(before.has_value());

  put(*db, {{1, "pending"}}, CommitDurability::NoSync);
  EXPECT_EQ(get(*db, 1), "pending");
  EXPECT_EQ(get(*before, 1), "durable");

  // The synced image still holds only the durable commit; the next durable
  // commit makes the pending one durable with it.
  const auto synced_before = disk.header(true).primary_slot().transaction_id;
  put(*db, {{2, "two"}});
  EXPECT_GT(disk.header(true).primary_slot().transaction_id, synced_before);
  EXPECT_EQ(get(*db, 1), "pending");
  EXPECT_EQ(get(*db, 2), "two");
}

TEST(DatabaseTest, DurabilityLevels) {
  struct Case {
    // Levels applied in this order to one transaction; an empty list leaves the default durability
    // in place.
    std::vector<CommitDurability> set;
    bool synced;
    bool two_phase;
  };
  const Case cases[] = {
      {{CommitDurability::NoSync}, false, false},
      {{CommitDurability::DeferredSync}, true, false},
      {{}, true, false},
      {{CommitDurability::SyncTwoPhase}, true, true},
      // A lower level later keeps two-phase commit.
      {{CommitDurability::SyncTwoPhase, CommitDurability::DeferredSync}, true, true},
  };
  for (const auto& c : cases) {
    DiskDb disk;
    auto db = disk.open();
    ASSERT_TRUE(db.has_value());
    auto txn = db->begin_write();
    ASSERT_TRUE(txn.has_value());
    const TransactionId id = txn->transaction_id();
    for (const auto level : c.set) txn->set_durability(level);
    {
      auto table = txn->open_table(VALUES);
      ASSERT_TRUE(table.has_value());
      ASSERT_TRUE(table->insert(1, "x").has_value());
    }
    ASSERT_TRUE(txn->commit().has_value());
    const auto synced = disk.header(true);
    // Compares two booleans, so a case passes when the synced header names this commit exactly if
    // it should. For NoSync the synced slot still has another id, and false == false holds.
    EXPECT_EQ(synced.primary_slot().transaction_id == id, c.synced) << c.set.size();
    // Without a sync the synced header belongs to an earlier commit, so its two-phase flag says
    // nothing about this case.
    if (c.synced) {
      EXPECT_EQ(synced.two_phase_commit, c.two_phase) << c.set.size();
    }
    EXPECT_EQ(get(*db, 1), "x");
  }
}

TEST(DatabaseTest, DroppedWriteTransactionRollsBack) {
  DiskDb disk;
  auto db = disk.open_with({{1, "kept"}});
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  // Called on the spot, so the transaction used to read the statistics is dropped on return. There
  // is a single writer, and the begin_write below needs its place free.
  const auto stats_before = [&] {
    auto txn = db->begin_write();
    EXPECT_TRUE(txn.has_value());
    auto stats = txn->stats();
    EXPECT_TRUE(stats.has_value());
    return *stats;
  }();
  {
    auto txn = db->begin_write();
    ASSERT_TRUE(txn.has_value());
    auto table = txn->open_table(VALUES);
    ASSERT_TRUE(table.has_value());
    // 500 values of 300 bytes are 150000 bytes, more than 36 pages of 4096, so the transaction has
    // to allocate well beyond the one stored value. It also overwrites key 1. Leaving the block
    // without a commit must undo both, which the statistics and the reads below check.
    for (std::uint64_t k = 0; k < 500; ++k) ASSERT_TRUE(table->insert(k, std::string(300, 'r')).has_value());
  }
  {
    auto txn = db->begin_write();
    ASSERT_TRUE(txn.has_value());
    auto stats = txn->stats();
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(*stats, stats_before);
  }
  EXPECT_EQ(get(*db, 1), "kept");
  EXPECT_EQ(get(*db, 2), std::nullopt);
}

TEST(DatabaseTest, ReaderPinsThePagesOfItsSnapshot) {
  DiskDb disk;
  auto db = disk.open();
  ASSERT_TRUE(db.has_value());
  std::vector<std::pair<std::uint64_t, std::string>> old_values;
  // Letters that cycle with the key, so key 27 holds 200 times 'b'. The later rounds write digits,
  // so a page reused under the reader would show up as a wrong value.
  for (std::uint64_t k = 0; k < 400; ++k) old_values.emplace_back(k, std::string(200, static_cast<char>('a' + k % 26)));
  put(*db, old_values);

  // Held in an optional so that the snapshot can be ended in the middle of the test, by the reset
  // further down.
  std::optional<ReadTransaction> reader;
  {
    auto begun = db->begin_read();
    ASSERT_TRUE(begun.has_value());
    reader.emplace(std::move(*begun));
  }
  // Replace every page the reader sees, several durable commits in a row,
  // then grow the file with fresh pages that could reuse released ones.
  for (int round = 0; round < 4; ++round) {
    std::vector<std::pair<std::uint64_t, std::string>> next;
    for (std::uint64_t k = 0; k < 400; ++k) next.emplace_back(k, std::string(200, static_cast<char>('0' + round)));
    put(*db, next);
  }
  for (const auto& [k, v] : old_values) ASSERT_EQ(get(*reader, k), v) << k;

  // Each call opens a write transaction and drops it on return, which leaves the writer's place
  // free for the next call.
  auto pending = [&] {
    auto txn = db->begin_write();
    EXPECT_TRUE(txn.has_value());
    auto answer = txn->pending_free_pages();
    EXPECT_TRUE(answer.has_value());
    return *answer;
  };
  // The four rounds replaced pages the reader's snapshot still uses, so they have to be waiting
  // rather than free.
  EXPECT_TRUE(pending());
  const auto allocated = [&] {
    auto txn = db->begin_write();
    return txn->stats()->allocated_pages;
  };
  const auto with_reader = allocated();
  reader.reset();
  // Two commits follow the end of the reader before pages are counted again. They write one short
  // value each, so what they add is small beside the pages that the old snapshot held back, and
  // the count has to fall.
  put(*db, {{0, "x"}});
  put(*db, {{0, "y"}});
  EXPECT_LT(allocated(), with_reader);
}

TEST(DatabaseTest, FirstTransactionOfANewDatabaseHasNothingPending) {
  DiskDb disk;
  auto db = disk.open();
  ASSERT_TRUE(db.has_value());
  {
    auto txn = db->begin_write();
    ASSERT_TRUE(txn.has_value());
    // Comparing the expected object directly with a bool also covers failure: one that holds an
    // error equals no value, so the check fails without a separate has_value.
    EXPECT_EQ(txn->pending_free_pages(), false);
  }
  put(*db, {{1, "a"}});
  // Overwrites the key stored by the commit before, so this commit is the one that leaves a
  // replaced page behind.
  put(*db, {{1, "b"}});
  auto txn = db->begin_write();
  ASSERT_TRUE(txn.has_value());
  // The commit that replaced a stored page never releases its own records.
  EXPECT_EQ(txn->pending_free_pages(), true);
}

TEST(DatabaseTest, ReadTransactionCloseRefusedWhileATableIsOpen) {
  DiskDb disk;
  auto db = disk.open_with({{1, "one"}});
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  auto reader = db->begin_read();
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(reader->debug(), "ReadTransaction");
  // Declared outside the block and filled by a move, so the table outlives `opened` and can be
  // closed on its own before the second close.
  std::optional<ReadOnlyTable<std::uint64_t, std::string>> table;
  {
    auto opened = reader->open_table(VALUES);
    ASSERT_TRUE(opened.has_value());
    table.emplace(std::move(*opened));
  }

  // close consumes the transaction, hence the move. When it is refused, the error carries the
  // transaction back, so the caller can go on reading and close it later.
  auto refused = std::move(*reader).close();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), TransactionError::Kind::ReadTransactionStillInUse);
  EXPECT_EQ(refused.error().to_string(), "Transaction still in use");
  auto back = refused.error().take_transaction();
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(get(*back, 1), "one");

  // The open table was the only reason for the refusal. Once it is gone, closing the same
  // transaction succeeds.
  table.reset();
  EXPECT_TRUE(std::move(*back).close().has_value());
}

TEST(DatabaseTest, ListsAndDeletesTables) {
  DiskDb disk;
  auto db = disk.open();
  ASSERT_TRUE(db.has_value());
  {
    auto txn = db->begin_write();
    ASSERT_TRUE(txn.has_value());
    // Created out of order on purpose, so that the sorted list below proves that names are
    // returned in order and not as they were created.
    for (const auto* name : {"b", "a", "c"}) {
      ASSERT_TRUE(txn->open_table(TableDefinition<std::uint64_t, std::uint64_t>{name}).has_value());
    }
    EXPECT_EQ(txn->list_tables(), (std::vector<std::string>{"a", "b", "c"}));
    ASSERT_TRUE(txn->commit().has_value());
  }
  {
    auto txn = db->begin_write();
    ASSERT_TRUE(txn.has_value());
    EXPECT_EQ(txn->delete_table("b"), true);
    // Deleting a table that does not exist is a successful call that answers false, not an error.
    EXPECT_EQ(txn->delete_table("zz"), false);
    ASSERT_TRUE(txn->rename_table("c", "d").has_value());
    ASSERT_TRUE(txn->commit().has_value());
  }
  auto reader = db->begin_read();
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(reader->list_tables(), (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(reader->list_multimap_tables(), std::vector<std::string>{});
}

TEST(DatabaseTest, FailedCommitLatchesTheStoreAndTheNextOpenRepairs) {
  DiskDb disk;
  TransactionId durable_id = 0;
  {
    auto db = disk.open();
    ASSERT_TRUE(db.has_value());
    for (int round = 0; round < 3; ++round) {
      std::vector<std::pair<std::uint64_t, std::string>> pairs;
      // Key 1 stays "kept" in each round while the others change from 'a' to 'b' to 'c'. After
      // round 2, key 2 holds 300 times 'c', the value the repaired file must show.
      for (std::uint64_t k = 1; k < 200; ++k) pairs.emplace_back(k, k == 1 ? "kept" : std::string(300, 'a' + round));
      put(*db, pairs);
    }
    // Taken before the failing commit, as the id that the synced header must still name
    // afterwards.
    durable_id = disk.header(true).primary_slot().transaction_id;

    auto txn = db->begin_write();
    ASSERT_TRUE(txn.has_value());
    {
      auto table = txn->open_table(VALUES);
      ASSERT_TRUE(table.has_value());
      // One removal and one insertion, so a failed commit that landed in part would show either
      // way: key 2 missing or key 500 present.
      ASSERT_TRUE(table->remove(2).has_value());
      ASSERT_TRUE(table->insert(500, "lost").has_value());
    }
    disk.fail_next_sync();
    auto failed = txn->commit();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().storage().kind(), StorageError::Kind::Io);

    // The failure is remembered by the open database: new writers are refused until it is
    // reopened, while reads of the last commit still work.
    auto next = db->begin_write();
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error().to_string(), "Previous I/O error occurred. Please close and re-open the database.");
    EXPECT_EQ(get(*db, 1), "kept");
  }
  // No closing commit after the failure: the file still needs recovery and
  // its durable state is the commit before the failed one.
  const auto synced = disk.header(true);
  EXPECT_TRUE(synced.recovery_required);
  EXPECT_EQ(synced.primary_slot().transaction_id, durable_id);

  // The next open repairs; the pages the failed commit released are
  // reachable again from the commit that still names them.
  DiskDb reopened;
  // Copies only what had been synced to a fresh disk, so nothing the first database wrote after
  // its last good sync can help the repair.
  reopened.disk = std::make_shared<FaultDisk>(disk.disk->crash_image(CrashPolicy::DropUnsynced, 0));
  auto db = reopened.open();
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  EXPECT_EQ(reopened.repair_calls, 3);
  EXPECT_EQ(get(*db, 1), "kept");
  EXPECT_EQ(get(*db, 2), std::string(300, 'c'));
  EXPECT_EQ(get(*db, 500), std::nullopt);
  put(*db, {{3, "three"}});
  EXPECT_EQ(get(*db, 3), "three");
}

TEST(DatabaseTest, Format3RepairsOnFirstOpenThenLoadsTheSavedState) {
  DiskDb disk;
  disk.builder.file_format_v3 = true;
  {
    auto db = disk.open();
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    // Creating a file in this format already runs through the repair steps, and reports three of
    // them.
    EXPECT_EQ(disk.progress, (std::vector<double>{0.0, 0.6, 0.9}));
    put(*db, {{1, "one"}});
  }
  for (int reopen = 0; reopen < 2; ++reopen) {
    // Progress values pile up over opens of the same disk, so they are cleared first; an empty
    // list afterwards then means that this open repaired nothing.
    disk.progress.clear();
    auto db = disk.open();
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    EXPECT_TRUE(disk.progress.empty()) << reopen;
    EXPECT_EQ(get(*db, 1), "one");
  }
  // Released twice in a row: the last commit is two-phase and its saved
  // allocator state is valid.
  const auto header = disk.header();
  EXPECT_TRUE(header.two_phase_commit);
  EXPECT_FALSE(header.recovery_required);
  EXPECT_EQ(header.primary_slot().version, 3);
}

TEST(DatabaseTest, RepairAbortedBeforeItStartsCommitsNothing) {
  DiskDb disk;
  disk.builder.file_format_v3 = true;
  // Aborts at the first report, progress 0.0. The open then fails after a single call, and the
  // file can still be repaired by the open below.
  disk.builder.repair_callback = [](db::RepairSession& session) {
    if (session.progress() == 0.0) session.abort();
  };
  auto refused = disk.open();
  EXPECT_EQ(text_of(refused), "Database repair aborted.");
  EXPECT_EQ(disk.repair_calls, 1);

  disk.builder.repair_callback = [](db::RepairSession&) {};
  auto db = disk.open();
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  EXPECT_EQ(disk.repair_calls, 4);  // 0.0 again, then the repair's own steps
}

TEST(DatabaseTest, CrashRecoveryKeepsTheLastDurableCommit) {
  for (const bool format3 : {false, true}) {
    DiskDb disk;
    disk.builder.file_format_v3 = format3;
    std::vector<std::uint8_t> image;
    {
      auto db = disk.open_with({{1, "durable"}});
      ASSERT_TRUE(db.has_value()) << db.error().to_string();
      put(*db, {{2, "pending"}}, CommitDurability::NoSync);
      // Taken while the database is still open, so the image holds what a power failure at this
      // moment would leave: the durable commit, without the pending one.
      image = disk.disk->crash_image(CrashPolicy::DropUnsynced, 0);
      disk.fail_next_sync();  // keep the closing commit off the disk as well
    }
    DiskDb crashed;
    crashed.builder.file_format_v3 = format3;
    crashed.disk = std::make_shared<FaultDisk>(image);
    auto db = crashed.open();
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    EXPECT_EQ(crashed.repair_calls, 3) << format3;
    EXPECT_EQ(get(*db, 1), "durable");
    EXPECT_EQ(get(*db, 2), std::nullopt);
    put(*db, {{3, "after"}});
    EXPECT_EQ(get(*db, 3), "after");
  }
}

TEST(DatabaseTest, BeginWriteAfterAnIoFailureFailsAtOnceWhileAWriterLives) {
  DiskDb disk;
  {
    auto db = disk.open_with({{1, "one"}});
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
  }
  // Opened anew after a clean close, so begin_read below has to go to the disk and meets the
  // failure there.
  auto db = disk.open();
  ASSERT_TRUE(db.has_value());
  auto writer = db->begin_write();
  ASSERT_TRUE(writer.has_value());
  {
    // The lock covers only the change of the flag and is released before the database touches the
    // disk again.
    std::lock_guard lock(disk.disk->mutex);
    disk.disk->crashed = true;  // reads fail from now on
  }
  auto reader = db->begin_read();
  ASSERT_FALSE(reader.has_value());
  EXPECT_EQ(reader.error().storage().kind(), StorageError::Kind::Io);
  // Waiting for the live writer would never end: the answer comes at once.
  auto second = db->begin_write();
  ASSERT_FALSE(second.has_value());
  // The read met the fault itself and reported Io. Later calls report PreviousIo, which is how
  // this one can answer without waiting for `writer`.
  EXPECT_EQ(second.error().storage().kind(), StorageError::Kind::PreviousIo);
}

TEST(DatabaseTest, ConcurrentReadersAlwaysSeeOneWholeCommit) {
  DiskDb disk;
  auto db = disk.open();
  ASSERT_TRUE(db.has_value());
  constexpr std::uint64_t KEYS = 300;
  // Gives every key of a round the same value, so two different values within one snapshot prove
  // that it mixes commits. The letter wraps after 26 rounds: round 27 writes 'b' again.
  auto round_of = [](int round) {
    std::vector<std::pair<std::uint64_t, std::string>> pairs;
    for (std::uint64_t k = 0; k < KEYS; ++k) pairs.emplace_back(k, std::string(150, static_cast<char>('a' + round % 26)));
    return pairs;
  };
  // Has to come before the threads start: without a first commit there would be no table to open,
  // and the readers would count that as torn.
  put(*db, round_of(0));
  std::atomic<bool> done = false;
  std::atomic<int> torn = 0;
  std::atomic<int> snapshots = 0;
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    // The threads capture the counters and the database by reference, so they must be joined
    // before the test returns. They only count problems; the checks are made on the main thread
    // after the join.
    readers.emplace_back([&] {
      while (!done.load()) {
        auto reader = db->begin_read();
        if (!reader) {
          ++torn;
          continue;
        }
        auto table = reader->open_table(VALUES);
        if (!table) {
          ++torn;
          continue;
        }
        std::optional<std::string> first;
        for (std::uint64_t k = 0; k < KEYS; ++k) {
          auto value = table->get(k);
          // The outer test catches a failed read, the inner one a missing key. Both count as torn,
          // because every commit holds all the keys.
          if (!value || !*value) {
            ++torn;
            break;
          }
          const auto bytes = (**value).bytes();
          std::string text(bytes.begin(), bytes.end());
          if (!first) first = text;
          if (text != *first) ++torn;
        }
        ++snapshots;
      }
    });
  }
  for (int round = 1; round < 40; ++round) {
    // Every third round is committed without a sync, so readers also meet snapshots that are not
    // durable yet.
    put(*db, round_of(round), round % 3 == 0 ? CommitDurability::NoSync : CommitDurability::Sync);
  }
  while (snapshots.load() == 0) std::this_thread::yield();
  // Set only after a reader has finished at least one pass; otherwise quick commits could end the
  // test before any snapshot was checked.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(snapshots.load(), 0);
  // The last round, 39, is divisible by 3 and so was a NoSync commit, yet a new reader sees it: 39
  // % 26 is 13, which gives 'n'.
  EXPECT_EQ(get(*db, 0), std::string(150, static_cast<char>('a' + 39 % 26)));
}

}  // namespace
}  // namespace oskel::testing

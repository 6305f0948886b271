// Taking, storing, finding, listing and deleting savepoints; what the
// tracker holds for them, across commits, aborts and reopens; and the
// durability refusal.

#include <gtest/gtest.h>

#include "savepoint_fixture.hpp"

namespace oskel::testing {
namespace {

using namespace savepoints;  // NOLINT(google-build-using-namespace)

// Checks the life of a savepoint: when one may be taken, how stored ones are listed, found and
// deleted, and when the tracker stops pinning their snapshot. Each test runs once per file format,
// chosen by the bool parameter. Tests that look at the tracker run transactions straight on an
// in-memory DirectStore; those that need a reopen or a power cut use a DiskDb. Ephemeral and
// persistent savepoints draw ids from one rising sequence, which several tests rely on.
class SavepointTest : public ::testing::TestWithParam<bool> {};

TEST_P(SavepointTest, WhenASavepointCanBeTaken) {
  DirectStore store(GetParam());
  store.fill(50, 'a');
  const TransactionId latest = store.latest();
  const auto refused = [](const auto& result) {
    return !result.has_value() && result.error().kind() == SavepointError::Kind::InvalidSavepoint &&
           result.error().to_string() == INVALID_SAVEPOINT;
  };
  {
    // Ephemeral ones in a row, then a persistent one; after that the
    // transaction has changed something and takes none.
    auto txn = store.begin();
    auto first = txn.ephemeral_savepoint();
    auto second = txn.ephemeral_savepoint();
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_GT(second->id(), first->id());
    // A savepoint captures the last commit, here the one made by fill, and not the transaction
    // that takes it, so both carry the same transaction id.
    EXPECT_EQ(first->transaction_id(), latest);
    EXPECT_EQ(second->transaction_id(), latest);
    EXPECT_TRUE(first->ephemeral());
    EXPECT_EQ(first->version(), GetParam() ? 3 : 2);
    auto persistent = txn.persistent_savepoint();
    ASSERT_TRUE(persistent.has_value()) << persistent.error().to_string();
    EXPECT_GT(*persistent, second->id());
    // Storing the persistent savepoint is itself a change, so even a second persistent one is
    // turned down.
    EXPECT_TRUE(refused(txn.persistent_savepoint()));
    EXPECT_TRUE(refused(txn.ephemeral_savepoint()));
    ASSERT_TRUE(txn.abort().has_value());
  }
  {
    // Listing opens a system table: a change like any other.
    auto txn = store.begin();
    ASSERT_TRUE(txn.list_persistent_savepoints().has_value());
    EXPECT_TRUE(refused(txn.ephemeral_savepoint()));
  }
  {
    auto txn = store.begin();
    // Opening the table is enough to count as a change; no row has to be written.
    ASSERT_TRUE(txn.open_table(TABLE_A).has_value());
    EXPECT_TRUE(refused(txn.ephemeral_savepoint()));
  }
  // Below full durability nothing persistent is created or deleted, even
  // for an id that does not exist; finding and listing still work.
  for (const CommitDurability level : {CommitDurability::NoSync, CommitDurability::DeferredSync}) {
    auto txn = store.begin();
    ASSERT_TRUE(txn.set_durability(level).has_value());
    EXPECT_TRUE(refused(txn.persistent_savepoint()));
    EXPECT_TRUE(refused(txn.delete_persistent_savepoint(12345)));
    // The lookup itself is allowed at this level. It fails because no savepoint has this id, with
    // the same error that the deletion above gets for its durability.
    EXPECT_TRUE(refused(txn.get_persistent_savepoint(12345)));
    EXPECT_TRUE(txn.list_persistent_savepoints().has_value());
  }
  // Level 3 is kept as full durability with two phases.
  auto txn = store.begin();
  ASSERT_TRUE(txn.set_durability(CommitDurability::SyncTwoPhase).has_value());
  EXPECT_TRUE(txn.persistent_savepoint().has_value());
}

TEST_P(SavepointTest, StoredSavepointsAreListedInIdOrderAndFoundUntilDeleted) {
  DirectStore store(GetParam());
  store.fill(20, 'a');
  {
    auto txn = store.begin();
    // Until a first persistent savepoint is stored there is no next id to report, and listing
    // gives an empty result, not an error.
    EXPECT_EQ(txn.next_persistent_savepoint_id().value(), std::optional<SavepointId>());
    EXPECT_EQ(txn.list_persistent_savepoints().value(), std::vector<SavepointId>());
  }
  // Ids 255, 256 and 512: their little-endian bytes sort in another order.
  // (Taking the savepoints in between copies the allocators in format 2.)
  const std::vector<SavepointId> wanted_ids =
      GetParam() ? std::vector<SavepointId>{255, 256, 512} : std::vector<SavepointId>{1, 2, 10};
  std::vector<SavepointId> ids;
  for (const SavepointId wanted : wanted_ids) {
    auto txn = store.begin();
    // Uses up ids with ephemeral savepoints until the next one handed out is the wanted one. For
    // 255 it starts at 0 and stops once last is 254; for 256 it takes none, since 255 + 1 is not
    // below 256; for 512 it takes 257 to 511. Released ids are not handed out again, or the
    // sequence would not advance.
    for (SavepointId last = ids.empty() ? 0 : ids.back(); last + 1 < wanted;) {
      last = txn.ephemeral_savepoint()->id();  // released at once
    }
    auto id = txn.persistent_savepoint();
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(*id, wanted);
    ids.push_back(*id);
    ASSERT_TRUE(txn.commit().has_value());
  }
  auto txn = store.begin();
  // The order must be numeric. Compared as little-endian bytes, FF 00, 00 01 and 00 02 would give
  // 256, 512, 255.
  EXPECT_EQ(txn.list_persistent_savepoints().value(), ids);
  EXPECT_EQ(txn.next_persistent_savepoint_id().value(), std::optional<SavepointId>(ids[2] + 1));
  auto found = txn.get_persistent_savepoint(ids[1]);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->id(), ids[1]);
  EXPECT_FALSE(found->ephemeral());
  EXPECT_EQ(txn.delete_persistent_savepoint(ids[1]).value(), true);
  // A deletion shows at once within its own transaction, so repeating it finds nothing. At full
  // durability a missing id gives false and not an error.
  EXPECT_EQ(txn.delete_persistent_savepoint(ids[1]).value(), false);
  EXPECT_EQ(txn.delete_persistent_savepoint(999).value(), false);
  auto gone = txn.get_persistent_savepoint(ids[1]);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind(), SavepointError::Kind::InvalidSavepoint);
  EXPECT_EQ(txn.list_persistent_savepoints().value(), (std::vector<SavepointId>{ids[0], ids[2]}));
}

// The snapshot a savepoint pins, through every way a savepoint ends. A
// persistent savepoint created by a transaction that is rolled back (abort
// or drop) must not stay pinned until the next open.
TEST_P(SavepointTest, TheTrackerLetsGoOfEverySavepointThatEnds) {
  enum class End { DropHandle, Abort, Drop, CreateDeleteAbort, DeleteCommitted };
  for (const End end : {End::DropHandle, End::Abort, End::Drop, End::CreateDeleteAbort, End::DeleteCommitted}) {
    SCOPED_TRACE(static_cast<int>(end));
    // A fresh store for each way of ending, so a pin left by one cannot affect the next.
    DirectStore store(GetParam());
    store.fill(30, 'a');
    // Read before the transaction begins, because this is the commit the savepoint will capture.
    const TransactionId pinned = store.latest();
    SavepointId id = 0;
    {
      auto txn = store.begin();
      if (end == End::DropHandle) {
        // The handle dies at the end of this branch, while the transaction is still open; that
        // alone must release the snapshot.
        auto savepoint = txn.ephemeral_savepoint();
        ASSERT_TRUE(savepoint.has_value());
        id = savepoint->id();
        EXPECT_EQ(store.tracker->read_registrations(pinned), 1U);
        EXPECT_TRUE(store.tracker->is_valid_savepoint(id));
      } else {
        auto created = txn.persistent_savepoint();
        ASSERT_TRUE(created.has_value());
        id = *created;
        // The pin is taken on creation and does not wait for the commit, which is why a rollback
        // has to undo it.
        EXPECT_EQ(store.tracker->read_registrations(pinned), 1U);
        if (end == End::CreateDeleteAbort) {
          EXPECT_EQ(txn.delete_persistent_savepoint(id).value(), true);
        }
        // End::Drop enters neither of these branches: the transaction is simply destroyed at the
        // end of the block.
        if (end == End::Abort || end == End::CreateDeleteAbort) {
          ASSERT_TRUE(txn.abort().has_value());
        }
        if (end == End::DeleteCommitted) {
          ASSERT_TRUE(txn.commit().has_value());
        }
      }
    }
    if (end == End::DeleteCommitted) {
      auto txn = store.begin();
      EXPECT_EQ(txn.delete_persistent_savepoint(id).value(), true);
      // Deleted, but not yet committed: still valid and pinned.
      EXPECT_TRUE(store.tracker->is_valid_savepoint(id));
      EXPECT_EQ(store.tracker->read_registrations(pinned), 1U);
      ASSERT_TRUE(txn.commit().has_value());
    }
    EXPECT_FALSE(store.tracker->is_valid_savepoint(id));
    EXPECT_FALSE(store.tracker->any_savepoint_exists());
    // Looks beyond the one id: a registration left on whatever transaction would show up here.
    EXPECT_EQ(store.tracker->oldest_live_read_transaction(), std::nullopt);
  }
}

TEST_P(SavepointTest, DurabilityIsFixedOnceAPersistentSavepointChanged) {
  enum class Change { Create, Delete };
  for (const Change change : {Change::Create, Change::Delete}) {
    SCOPED_TRACE(static_cast<int>(change));
    DiskDb disk;
    disk.builder.file_format_v3 = GetParam();
    std::vector<SavepointId> expected;
    auto db = disk.open();
    ASSERT_TRUE(db.has_value());
    put(*db, {{1, "one"}});
    SavepointId existing = 0;
    {
      auto txn = db->begin_write();
      // Committed on its own so that the Delete case has a stored savepoint to remove, and the
      // Create case ends with two.
      existing = *txn->persistent_savepoint();
      ASSERT_TRUE(txn->commit().has_value());
    }
    auto txn = db->begin_write();
    if (change == Change::Create) {
      expected = {existing, *txn->persistent_savepoint()};
    } else {
      ASSERT_EQ(txn->delete_persistent_savepoint(existing).value(), true);
    }
    // The full levels are refused too, so the refusal depends on the change already made and not
    // on the level asked for.
    for (const CommitDurability level : {CommitDurability::NoSync, CommitDurability::DeferredSync,
                                         CommitDurability::Sync, CommitDurability::SyncTwoPhase}) {
      auto refused = txn->set_durability(level);
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().to_string(),
                "Persistent savepoint created or deleted in this transaction. Durability cannot be changed.");
    }
    // The refused calls leave the transaction usable, and its savepoint change still commits.
    ASSERT_TRUE(txn->commit().has_value());
    // The commit was a full durable one: a power cut now keeps it.
    DiskDb after;
    // The image is taken while the first database is still open, so nothing done on closing can
    // help the commit reach the disk.
    after.disk = std::make_shared<FaultDisk>(disk.disk->crash_image(CrashPolicy::DropUnsynced, 0));
    after.builder = disk.builder;
    auto reopened = after.open();
    ASSERT_TRUE(reopened.has_value());
    auto check = reopened->begin_write();
    EXPECT_EQ(check->list_persistent_savepoints().value(), expected);
  }
}

TEST_P(SavepointTest, PersistentSavepointsSurviveReopenAndEphemeralOnesDoNot) {
  DiskDb disk;
  disk.builder.file_format_v3 = GetParam();
  SavepointId persistent = 0;
  TransactionId captured = 0;
  // Declared outside the block so that the handle outlives the database it was taken from.
  std::optional<Savepoint> ephemeral;
  {
    auto db = disk.open();
    ASSERT_TRUE(db.has_value());
    put(*db, {{1, "at the savepoint"}});
    {
      auto txn = db->begin_write();
      persistent = *txn->persistent_savepoint();
      // Kept to check after the reopen that the stored savepoint still names the same snapshot.
      captured = txn->get_persistent_savepoint(persistent)->transaction_id();
      ASSERT_TRUE(txn->commit().has_value());
    }
    {
      auto txn = db->begin_write();
      ephemeral.emplace(std::move(*txn->ephemeral_savepoint()));
      ASSERT_TRUE(txn->commit().has_value());
    }
    // Written after both savepoints: one row is changed and one is new, so the restore has to undo
    // both kinds of change.
    put(*db, {{1, "later"}, {2, "later"}});
  }
  auto db = disk.open();
  ASSERT_TRUE(db.has_value());
  {
    auto txn = db->begin_write();
    EXPECT_EQ(txn->list_persistent_savepoints().value(), std::vector<SavepointId>{persistent});
    // The ephemeral savepoint taken later also used an id, but that leaves no trace in the stored
    // next id.
    EXPECT_EQ(txn->next_persistent_savepoint_id().value(), std::optional<SavepointId>(persistent + 1));
    // The ephemeral savepoint belonged to the database as it was before.
    auto stale = txn->restore_savepoint(*ephemeral);
    ASSERT_FALSE(stale.has_value());
    EXPECT_EQ(stale.error().kind(), SavepointError::Kind::InvalidSavepoint);
  }
  {
    // New ids go on after the stored ones.
    auto txn = db->begin_write();
    auto fresh = txn->ephemeral_savepoint();
    ASSERT_TRUE(fresh.has_value());
    EXPECT_GT(fresh->id(), persistent);
  }
  {
    auto txn = db->begin_write();
    auto savepoint = txn->get_persistent_savepoint(persistent);
    ASSERT_TRUE(savepoint.has_value());
    EXPECT_EQ(savepoint->transaction_id(), captured);
    // The restore is part of the write transaction, so the commit below is needed before the reads
    // at the end can see it.
    ASSERT_TRUE(txn->restore_savepoint(*savepoint).has_value());
    ASSERT_TRUE(txn->commit().has_value());
  }
  EXPECT_EQ(get(*db, 1), "at the savepoint");
  EXPECT_EQ(get(*db, 2), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Formats, SavepointTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Format3" : "Format2"; });

}  // namespace
}  // namespace oskel::testing

/*
 * Checks how a tracker hands out write ids to one writer at a time, and how it counts the pins
 * that readers, savepoints and pending non-durable commits hold on transaction ids. A pin is a
 * count per id: registering adds one, and a guard's end, a deallocate call or the clearing of
 * pending commits takes one away. The oldest live read transaction is the smallest id with a pin.
 * One test ties the ids to commits of an in-memory store, the others use bare numbers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "oskel/transaction_tracker.hpp"
#include "oskel/tree_store/page_store/in_memory_backend.hpp"
#include "oskel/tree_store/page_store/page_manager.hpp"
#include "oskel/tree_store/page_store/savepoint.hpp"

namespace oskel {
namespace {

using tree_store::page_store::InMemoryBackend;
using tree_store::page_store::Savepoint;
using tree_store::page_store::TransactionalMemory;

// The caller owns the store and must keep it alive while a tracker call reads from it. Failures
// are recorded with EXPECT because the function returns a value.
std::unique_ptr<TransactionalMemory> fresh_store() {
  auto mem = TransactionalMemory::create(std::make_unique<InMemoryBackend>(), true, 4096, std::nullopt, 1 << 22,
                                         1 << 22, false);
  EXPECT_TRUE(mem.has_value());
  EXPECT_TRUE((*mem)->begin_writable().has_value());
  return std::move(*mem);
}

// The first id is two above the constructor's argument: 40 gives 42, and 41 is skipped. The inner
// scope ends the first guard, without which the second start would wait forever on the same
// thread. Its id is not handed out again although nothing was committed.
TEST(TransactionTracker, WriterIdsGrowWhetherOrNotTheyCommit) {
  auto tracker = std::make_shared<TransactionTracker>(40);
  {
    auto first = TransactionGuard::new_write(tracker, tracker->start_write_transaction());
    EXPECT_EQ(first.id(), 42u);
    EXPECT_TRUE(first.is_write());
  }
  auto second = TransactionGuard::new_write(tracker, tracker->start_write_transaction());
  EXPECT_EQ(second.id(), 43u);
}

// The gate must hold a second writer until the first one's guard is gone,
// and must not lose the wake-up.
TEST(TransactionTracker, OneWriterAtATime) {
  auto tracker = std::make_shared<TransactionTracker>(0);
  // Held in an optional so that the test can end the guard at a chosen moment.
  auto first = std::make_optional(TransactionGuard::new_write(tracker, tracker->start_write_transaction()));
  const TransactionId first_id = first->id();
  std::atomic<bool> first_released{false};
  auto second = std::async(std::launch::async, [&] {
    const TransactionId id = tracker->start_write_transaction();
    const bool after_release = first_released.load();
    tracker->end_write_transaction(id);
    return std::make_pair(id, after_release);
  });
  // However long the second writer has been waiting, it may not be inside.
  std::this_thread::yield();
  // The flag must be set before the guard goes. The other way round, the second writer could get
  // in between the two lines, read false and fail the test although the gate had worked.
  first_released = true;
  first.reset();
  // A lost wake-up would show here as a test that never finishes.
  const auto [id, after_release] = second.get();
  EXPECT_TRUE(after_release);
  EXPECT_EQ(id, first_id + 1);

  // Many writers, each inside alone.
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto guard = TransactionGuard::new_write(tracker, tracker->start_write_transaction());
        // fetch_add returns the count before the addition, so anything but 0 means another writer
        // is inside. The count drops again before the guard ends with the iteration; otherwise the
        // next writer could see a stale 1.
        if (inside.fetch_add(1) != 0) overlap = true;
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlap.load());
  // With the tracker starting at 0 the first writer has id 2 and the second 3. The four threads
  // use up 4 to 803, so the next id is 804.
  EXPECT_EQ(tracker->start_write_transaction(), first_id + 2 + 800);
}

// A read guard does not register its id; it takes over a pin that is registered separately, and
// releases it at its end. Each guard here is therefore paired with one register call.
TEST(TransactionTracker, ReadersPinTheirSnapshot) {
  auto tracker = std::make_shared<TransactionTracker>(6);
  EXPECT_FALSE(tracker->oldest_live_read_transaction());
  {
    auto a = TransactionGuard::new_read(tracker, 7);
    tracker->register_read_transaction(7);
    auto b = TransactionGuard::new_read(tracker, 7);
    tracker->register_read_transaction(7);
    EXPECT_EQ(tracker->read_registrations(7), 2u);
    {
      // Three guard objects end in this test block but only two pins exist: the moved one releases
      // a's pin at the inner brace, b releases the other, and a itself must release nothing.
      auto moved = std::move(a);  // a moved guard releases once
    }
    EXPECT_EQ(tracker->read_registrations(7), 1u);
  }
  EXPECT_EQ(tracker->read_registrations(7), 0u);
  EXPECT_FALSE(tracker->oldest_live_read_transaction());

  tracker->register_read_transaction(9);
  // Registered after 9 but smaller, so the answer goes by id and not by the order of registration.
  tracker->register_read_transaction(5);
  EXPECT_EQ(tracker->oldest_live_read_transaction(), 5u);

  auto leaked = TransactionGuard::new_read(tracker, 9);
  // leak() hands the id back and disarms the guard.
  EXPECT_EQ(leaked.leak(), 9u);
  EXPECT_EQ(tracker->read_registrations(9), 1u);  // the caller still owns the pin
  auto detached = TransactionGuard::detached();   // releases nothing
}

TEST(TransactionTracker, ReaderSeesTheLatestCommitEvenNonDurable) {
  auto mem = fresh_store();
  auto tracker = std::make_shared<TransactionTracker>(*mem->get_last_committed_transaction_id());
  const auto durable = tracker->register_read_transaction(*mem);
  ASSERT_TRUE(durable.has_value());
  EXPECT_EQ(*durable, *mem->get_last_committed_transaction_id());

  // This id is two above the durable one, so the durable commit, the pending commit's parent and
  // the pending commit are three different ids, and the counts at the end can be told apart.
  const TransactionId next = tracker->start_write_transaction();
  // The store must know the commit before the reader below registers, since that call takes its id
  // from the store.
  ASSERT_TRUE(mem->non_durable_commit(std::nullopt, std::nullopt, std::nullopt, next).has_value());
  tracker->register_non_durable_commit(next);
  tracker->end_write_transaction(next);
  const auto reader = tracker->register_read_transaction(*mem);
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(*reader, next);
  EXPECT_EQ(tracker->read_registrations(*durable), 1u);
  EXPECT_EQ(tracker->read_registrations(next - 1), 1u);  // the pending commit's parent
  EXPECT_EQ(tracker->read_registrations(next), 1u);
}

TEST(TransactionTracker, NonDurableCommitsPinTheirParents) {
  TransactionTracker tracker(10);
  // Each pending commit pins the id just below its own: 12 pins 11, and 13 pins 12. These pins
  // keep snapshots alive but are not user readers.
  tracker.register_non_durable_commit(12);
  tracker.register_non_durable_commit(13);
  EXPECT_EQ(tracker.read_registrations(11), 1u);
  EXPECT_EQ(tracker.read_registrations(12), 1u);
  EXPECT_EQ(tracker.oldest_live_read_transaction(), 11u);
  EXPECT_FALSE(tracker.any_user_read_transaction());

  // A reader at the parent of a pending commit counts as a user reader.
  tracker.register_read_transaction(12);
  // Id 12 now has two pins, one of them owed to pending commit 13. The surplus is what makes it a
  // user reader.
  EXPECT_TRUE(tracker.any_user_read_transaction());
  tracker.deallocate_read_transaction(12);
  EXPECT_FALSE(tracker.any_user_read_transaction());

  tracker.clear_pending_non_durable_commits();
  EXPECT_EQ(tracker.read_registrations(11), 0u);
  EXPECT_EQ(tracker.read_registrations(12), 0u);
  EXPECT_FALSE(tracker.oldest_live_read_transaction());

  // Id 0 has no parent: it is listed, nothing is pinned.
  tracker.register_non_durable_commit(0);
  EXPECT_FALSE(tracker.oldest_live_read_transaction());
  tracker.clear_pending_non_durable_commits();

  // With no commits pending, no pin is set aside and a single registration counts as a user
  // reader.
  tracker.register_read_transaction(3);
  EXPECT_TRUE(tracker.any_user_read_transaction());
}

TEST(TransactionTracker, Savepoints) {
  TransactionTracker tracker(0);
  EXPECT_FALSE(tracker.any_savepoint_exists());
  // The restored value is the last id used, so the next savepoint gets 21.
  tracker.restore_savepoint_counter_state(20);
  tracker.register_read_transaction(4);
  // The savepoint takes over the pin registered above and does not add one; deallocating it below
  // leaves no live read transaction.
  EXPECT_EQ(tracker.allocate_savepoint(4), 21u);
  EXPECT_TRUE(tracker.any_savepoint_exists());
  EXPECT_EQ(tracker.oldest_savepoint(), (std::pair<SavepointId, TransactionId>{21, 4}));

  tracker.deallocate_savepoint(21, 4);
  EXPECT_FALSE(tracker.any_savepoint_exists());
  EXPECT_FALSE(tracker.oldest_live_read_transaction());

  // A stored savepoint loaded at open: valid, its snapshot pinned, and the
  // record itself holds nothing.
  {
    // Here 7 is the savepoint id and 30 its transaction. Unlike allocate_savepoint, registering a
    // stored savepoint sets the pin by itself, so no read registration comes first.
    const Savepoint stored(3, 7, 30, std::nullopt, std::nullopt, std::nullopt, {}, nullptr, false);
    tracker.register_persistent_savepoint(stored);
  }
  EXPECT_TRUE(tracker.is_valid_savepoint(7));
  EXPECT_EQ(tracker.read_registrations(30), 1u);
  EXPECT_EQ(tracker.oldest_savepoint(), (std::pair<SavepointId, TransactionId>{7, 30}));
}

TEST(TransactionTracker, InvalidatingKeepsThePins) {
  TransactionTracker tracker(0);
  // Savepoints 1..9, of which 3, 5, 6 and 9 are kept; invalidating after 5
  // leaves 3 and 5.
  for (SavepointId i = 1; i <= 9; ++i) {
    tracker.register_read_transaction(100 + i);
    EXPECT_EQ(tracker.allocate_savepoint(100 + i), i);
  }
  for (SavepointId i : {1, 2, 4, 7, 8}) tracker.deallocate_savepoint(i, 100 + i);
  // Of the ids still held, 6 and 9 lie above 5 and become invalid; 5 itself stays valid.
  tracker.invalidate_savepoints_after(5);
  for (SavepointId id = 1; id <= 9; ++id) EXPECT_EQ(tracker.is_valid_savepoint(id), id == 3 || id == 5) << id;
  EXPECT_EQ(tracker.oldest_savepoint(), (std::pair<SavepointId, TransactionId>{3, 103}));

  // Releasing an invalidated savepoint still gives back its pin.
  EXPECT_EQ(tracker.read_registrations(109), 1u);
  tracker.deallocate_savepoint(9, 109);
  EXPECT_EQ(tracker.read_registrations(109), 0u);
  tracker.deallocate_savepoint(3, 103);
  EXPECT_FALSE(tracker.is_valid_savepoint(3));
  // Savepoints 5 and 6 still hold their pins, on 105 and 106, though only 5 is valid. The smaller
  // id is the answer.
  EXPECT_EQ(tracker.oldest_live_read_transaction(), 105u);
}

}  // namespace
}  // namespace oskel

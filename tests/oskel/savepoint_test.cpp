/*
 * Checks how a savepoint is turned into bytes and read back, and what its destruction does to the
 * tracker that holds its transaction open. The byte tests build a record, serialize it and compare
 * fields at fixed offsets or after decoding, then damage a sound record piece by piece. The
 * tracker test relies on scope ends to trigger destruction. A last test covers the 128-bit hash.
 */
#include <gtest/gtest.h>

#include "oskel/tree_store/page_store/header.hpp"
#include "oskel/tree_store/page_store/savepoint.hpp"
#include "oskel/tree_store/page_store/xxh3.hpp"

namespace oskel::tree_store::page_store {
namespace {

const BtreeHeader ROOT{PageNumber(2, 5, 1), (u128{7} << 64) | 9, 42};

// Only version 2 gets a system root; the freed root is empty in both. The ids 11 and 22 differ so
// that swapped fields would show.
Savepoint make(std::uint8_t version, std::optional<BtreeHeader> data, std::vector<std::vector<std::uint8_t>> states,
               std::shared_ptr<TransactionTracker> tracker = nullptr, bool ephemeral = false) {
  return Savepoint(version, 11, 22, data, version == 2 ? std::optional(ROOT) : std::nullopt, std::nullopt,
                   std::move(states), std::move(tracker), ephemeral);
}

TEST(SerializedSavepoint, Version3Form) {
  const auto with_root = SerializedSavepoint::from_savepoint(make(3, ROOT, {}));
  const auto bytes = with_root.data();
  // 1 version byte, two 8-byte ids, 1 present flag and a 32-byte root: 1 + 16 + 1 + 32 = 50.
  ASSERT_EQ(bytes.size(), 50u);
  EXPECT_EQ(bytes[0], 3);
  EXPECT_EQ(get_u64(bytes.data() + 1), 11u);
  EXPECT_EQ(get_u64(bytes.data() + 9), 22u);
  EXPECT_EQ(bytes[17], 1);
  EXPECT_TRUE(std::equal(bytes.begin() + 18, bytes.end(), ROOT.to_le_bytes().begin()));

  const auto without = SerializedSavepoint::from_savepoint(make(3, std::nullopt, {}));
  EXPECT_TRUE(std::all_of(without.data().begin() + 17, without.data().end(), [](auto b) { return b == 0; }));
  EXPECT_EQ(SerializedSavepoint::type_name(), "oskel::SerializedSavepoint");
}

TEST(SerializedSavepoint, RoundTrips) {
  const std::vector<std::vector<std::vector<std::uint8_t>>> state_sets = {
      {{1, 2, 3}, {4, 5, 6}}, {{}, {}, {}}, {std::vector<std::uint8_t>(300, 7)}};
  for (const auto& states : state_sets) {
    const auto stored = SerializedSavepoint::from_savepoint(make(2, std::nullopt, states));
    // Two states of 3 bytes give 124 + 6 = 130. The size uses the first state's length, so the
    // states of one set must be equally long. Three empty states add no bytes, yet their number
    // must survive.
    EXPECT_EQ(stored.data().size(), 124 + states.size() * states[0].size());
    auto back = stored.to_savepoint(nullptr);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->version(), 2);
    EXPECT_EQ(back->id(), 11u);
    EXPECT_EQ(back->transaction_id(), 22u);
    EXPECT_FALSE(back->data_root());
    EXPECT_EQ(back->system_root(), ROOT);
    EXPECT_FALSE(back->freed_root());
    EXPECT_EQ(back->regional_allocators(), states);
    EXPECT_FALSE(back->ephemeral());
  }
  auto v3 = SerializedSavepoint::from_savepoint(make(3, ROOT, {})).to_savepoint(nullptr);
  EXPECT_EQ(v3->data_root(), ROOT);
  EXPECT_TRUE(v3->regional_allocators().empty());
}

TEST(SerializedSavepoint, DamagedRecordsAreCorrupted) {
  const auto good = SerializedSavepoint::from_savepoint(make(2, ROOT, {{1, 2}, {3, 4}}));
  std::vector<std::vector<std::uint8_t>> cases;
  const std::vector<std::uint8_t> base(good.data().begin(), good.data().end());
  cases.push_back(base);
  cases.back()[0] = 4;  // version
  cases.push_back(base);
  cases.back()[17] = 2;  // present flag
  cases.push_back(base);
  cases.back().push_back(0);  // too long
  cases.emplace_back(base.begin(), base.end() - 1);  // too short
  cases.push_back(base);
  // The count follows 17 bytes of version and ids and three 33-byte root slots: 17 + 99 = 116.
  put_u32(cases.back().data() + 116, 0xFFFFFFFF);  // a count the bytes cannot hold
  // Cuts the record inside the second root slot, which spans bytes 50 to 82.
  cases.emplace_back(base.begin(), base.begin() + 60);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto r = SerializedSavepoint(cases[i]).to_savepoint(nullptr);
    ASSERT_FALSE(r.has_value()) << "case " << i;
    EXPECT_EQ(r.error().kind(), StorageError::Kind::Corrupted);
  }
}

// Two registrations are made so that one correct release leaves 1, while a double release would
// leave 0.
TEST(Savepoint, OnlyAnEphemeralRecordReleasesItsHold) {
  auto tracker = std::make_shared<TransactionTracker>();
  tracker->register_read_transaction(22);
  tracker->register_read_transaction(22);
  const SavepointId id = tracker->allocate_savepoint(22);
  {
    Savepoint ephemeral(3, id, 22, ROOT, std::nullopt, std::nullopt, {}, tracker, true);
    Savepoint moved(std::move(ephemeral));
    // Three objects now share the id, but only the moved-to one may release: the source gave up
    // its hold and a decoded record is not ephemeral.
    auto decoded = SerializedSavepoint::from_savepoint(moved).to_savepoint(tracker);
    ASSERT_TRUE(decoded.has_value());
  }
  EXPECT_FALSE(tracker->is_valid_savepoint(id));
  EXPECT_EQ(tracker->read_registrations(22), 1u);

  const SavepointId kept = tracker->allocate_savepoint(22);
  {
    Savepoint persistent(3, kept, 22, ROOT, std::nullopt, std::nullopt, {}, tracker, true);
    // Turns off the release on destruction, so the id stays valid and the count stays at 1.
    persistent.set_persistent();
  }
  EXPECT_TRUE(tracker->is_valid_savepoint(kept));
  EXPECT_EQ(tracker->read_registrations(22), 1u);
}

TEST(Hash128, PublishedValues) {
  // The published XXH3-128 of the empty input, and the halves' order.
  const u128 empty = hash128_with_seed({}, 0);
  EXPECT_EQ(static_cast<std::uint64_t>(empty >> 64), 0x99AA06D3014798D8ULL);
  EXPECT_EQ(static_cast<std::uint64_t>(empty), 0x6001C324468D497FULL);
  std::vector<std::uint8_t> data(4096);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  // XXH3 switches method by input length, so these lengths sit on both sides of its limits, such
  // as 16 and 17 or 240 and 241; 1024 is its block size.
  for (const std::size_t len : {1, 3, 4, 8, 9, 16, 17, 128, 129, 240, 241, 1024, 1025, 4096}) {
    const auto part = std::span<const std::uint8_t>(data).first(len);
    EXPECT_NE(hash128_with_seed(part, 0), hash128_with_seed(part, 1)) << len;
    // The copy lies at another address, so the hash must depend on the bytes alone.
    EXPECT_EQ(hash128_with_seed(part, 0), hash128_with_seed(std::vector<std::uint8_t>(part.begin(), part.end()), 0));
  }
}

}  // namespace
}  // namespace oskel::tree_store::page_store

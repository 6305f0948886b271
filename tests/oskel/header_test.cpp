/*
 * Pins the on-disk form of the database header and its two commit slots, and the choices made when
 * reading it back. Most tests serialize one sample header, alter chosen bytes and parse the
 * result. Parsing has three outcomes to keep apart: an error for an unusable version, a corruption
 * flag returned beside the parsed value, and a geometry fault that shows only when checked_layout
 * is called.
 */
#include <gtest/gtest.h>

#include "oskel/tree_store/page_store/header.hpp"

namespace oskel::tree_store::page_store {
namespace {

// 1052672 bytes are 257 pages of 4096, fewer than the region capacity of 1 << 20 pages, so the
// layout has no full region and one trailing region. Page 256 is the last of those pages. The ids
// 9 and 8 make the primary slot the newer one.
DatabaseHeader sample_header() {
  TransactionHeader slot;
  slot.version = FILE_FORMAT_VERSION2;
  slot.transaction_id = 9;
  slot.data_root = BtreeHeader{PageNumber(0, 3, 1), (u128{0x1122} << 64) | 0x3344, 17};
  DatabaseHeader h(DatabaseLayout::calculate(1052672, 1u << 20, 4096), PageNumber(0, 256, 0), slot);
  h.secondary_slot().transaction_id = 8;
  return h;
}

// Damage to the magic number or a slot does not fail the parse; it comes back in the repair info
// for the caller to judge.
std::pair<DatabaseHeader, HeaderRepairInfo> parse(const std::array<std::uint8_t, DB_HEADER_SIZE>& bytes) {
  auto r = DatabaseHeader::from_bytes(bytes);
  EXPECT_TRUE(r.has_value());
  return *r;
}

// Fixes absolute offsets, so a reordering that still round-trips is caught too. Slots start at 64
// and 192, and each keeps its id 104 bytes in. The 128-bit value is stored low half first: 0x3344
// at 80, 0x1122 at 88.
TEST(DatabaseHeader, ByteLayout) {
  const auto bytes = sample_header().to_bytes(true);
  EXPECT_TRUE(std::equal(MAGIC_NUMBER.begin(), MAGIC_NUMBER.end(), bytes.begin()));
  EXPECT_EQ(get_u32(bytes.data() + 12), 4096u);
  EXPECT_EQ(get_u32(bytes.data() + 16), 130u);
  EXPECT_EQ(get_u32(bytes.data() + 20), 1u << 20);
  EXPECT_EQ(get_u32(bytes.data() + 24), 0u);
  EXPECT_EQ(get_u32(bytes.data() + 28), 257u);
  EXPECT_EQ(PageNumber::from_u64(get_u64(bytes.data() + 32)), PageNumber(0, 256, 0));
  // Slot 0: version, data root present, the root's three fields, the id.
  EXPECT_EQ(bytes[64], 2);
  EXPECT_EQ(bytes[65], 1);
  EXPECT_EQ(bytes[66], 0);
  EXPECT_EQ(PageNumber::from_u64(get_u64(bytes.data() + 72)), PageNumber(0, 3, 1));
  EXPECT_EQ(get_u64(bytes.data() + 80), 0x3344u);
  EXPECT_EQ(get_u64(bytes.data() + 88), 0x1122u);
  EXPECT_EQ(get_u64(bytes.data() + 96), 17u);
  EXPECT_EQ(get_u64(bytes.data() + 64 + 104), 9u);
  EXPECT_EQ(get_u64(bytes.data() + 192 + 104), 8u);
  const auto [h, info] = parse(bytes);
  EXPECT_EQ(h, sample_header());
  EXPECT_FALSE(info.invalid_magic_number || info.primary_corrupted || info.secondary_corrupted);
}

TEST(DatabaseHeader, FlagsByte) {
  auto bytes = sample_header().to_bytes(true);
  // The three low bits are the primary slot index, the recovery flag and the two-phase flag. 0xF8
  // below sets just the other five bits, which must not affect any of them.
  bytes[9] = 0x07;
  auto [h, info] = parse(bytes);
  EXPECT_EQ(h.primary_slot_index(), 1);
  EXPECT_TRUE(h.recovery_required);
  EXPECT_TRUE(h.two_phase_commit);
  EXPECT_EQ(h.to_bytes(true)[9], 0x07);
  bytes[9] = 0xF8;
  auto [clear, info2] = parse(bytes);
  EXPECT_EQ(clear.primary_slot_index(), 0);
  EXPECT_FALSE(clear.recovery_required || clear.two_phase_commit);
}

TEST(DatabaseHeader, MagicNumberChecks) {
  const auto [no_magic, info] = parse(sample_header().to_bytes(false));
  EXPECT_TRUE(info.invalid_magic_number);
  auto bytes = sample_header().to_bytes(true);
  // Byte 8 is the last one before the flags, so this proves the comparison reaches the end of the
  // magic number.
  bytes[8] ^= 1;
  EXPECT_TRUE(parse(bytes).second.invalid_magic_number);
}

TEST(TransactionHeader, EmptySlotAndItsChecksum) {
  TransactionHeader slot;
  slot.version = 3;
  const auto bytes = slot.to_bytes();
  // Without roots and with id 0, everything between the version byte and the checksum at 112 is
  // zero.
  EXPECT_TRUE(std::all_of(bytes.begin() + 1, bytes.begin() + 112, [](std::uint8_t b) { return b == 0; }));
  auto parsed = TransactionHeader::from_bytes(bytes);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_FALSE(parsed->second);
  EXPECT_EQ(parsed->first, slot);
}

TEST(TransactionHeader, EveryFlippedBitIsSeen) {
  const auto good = sample_header().primary_slot().to_bytes();
  // Starts at 1 because a changed version byte can make the parse return an error instead of the
  // corruption flag. The checksum's own bytes are covered as well.
  for (std::size_t byte = 1; byte < TRANSACTION_HEADER_SIZE; ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      auto bytes = good;
      bytes[byte] ^= static_cast<std::uint8_t>(1 << bit);
      auto parsed = TransactionHeader::from_bytes(bytes);
      ASSERT_TRUE(parsed.has_value());
      EXPECT_TRUE(parsed->second) << "byte " << byte << " bit " << bit;
    }
  }
}

TEST(TransactionHeader, VersionByte) {
  auto bytes = sample_header().primary_slot().to_bytes();
  // The checksum is left stale on purpose: an unsupported version must be reported as an error,
  // not as a corrupted slot.
  bytes[0] = 4;
  auto four = TransactionHeader::from_bytes(bytes);
  ASSERT_FALSE(four.has_value());
  EXPECT_EQ(four.error().to_string(), "DB corrupted: Expected file format version <= 3, found 4");
  bytes[0] = 1;
  auto one = TransactionHeader::from_bytes(bytes);
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().kind(), DatabaseError::Kind::UpgradeRequired);
  EXPECT_EQ(one.error().to_string(),
            "Manual upgrade required. Expected file format version 2, but file is version 1");

  // Slot 0 is read first, so its error wins.
  auto header = sample_header().to_bytes(true);
  header[64] = 7;
  header[192] = 1;
  EXPECT_EQ(DatabaseHeader::from_bytes(header).error().kind(), DatabaseError::Kind::Storage);
}

TEST(TransactionHeader, AnyNonZeroPresenceByteMeansPresent) {
  auto bytes = sample_header().primary_slot().to_bytes();
  bytes[1] = 2;
  auto parsed = TransactionHeader::from_bytes(bytes);
  ASSERT_TRUE(parsed->first.data_root.has_value());
  // Writing normalizes the presence byte from 2 to 1 and computes a new checksum, so the rewritten
  // slot parses as intact.
  const auto rewritten = parsed->first.to_bytes();
  EXPECT_EQ(rewritten[1], 1);
  EXPECT_FALSE(TransactionHeader::from_bytes(rewritten)->second);
}

// The result is true when the primary stays and false when the slots were swapped. With two-phase
// commit a good primary stays even if the secondary is newer, and a bad one is an error. Otherwise
// the secondary takes over if the primary is bad, or if the secondary is intact and newer: id 10
// against 9.
TEST(DatabaseHeader, PickPrimaryForRepair) {
  struct Case {
    bool two_phase, primary_bad, secondary_bad, secondary_newer;
    std::optional<bool> stays;  // nothing: an error
    const char* error;
  } cases[] = {
      {true, true, false, false, std::nullopt, "DB corrupted: Primary is corrupted despite 2-phase commit"},
      {true, false, true, true, true, ""},
      {true, false, false, true, true, ""},
      {false, true, true, false, std::nullopt, "DB corrupted: Both commit slots are corrupted"},
      {false, true, false, false, false, ""},
      {false, false, false, true, false, ""},
      {false, false, false, false, true, ""},
      {false, false, true, true, true, ""},
  };
  for (const auto& c : cases) {
    DatabaseHeader h = sample_header();
    h.two_phase_commit = c.two_phase;
    h.secondary_slot().transaction_id = c.secondary_newer ? 10 : 8;
    const auto before = h.primary_slot_index();
    auto r = h.pick_primary_for_repair({false, c.primary_bad, c.secondary_bad});
    if (!c.stays) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(), c.error);
      // A refused repair must leave the header as it was.
      EXPECT_EQ(h.primary_slot_index(), before);
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, *c.stays);
      EXPECT_EQ(h.primary_slot_index() == before, *c.stays);
    }
  }
  DatabaseHeader equal = sample_header();
  // Only a strictly newer secondary wins, so a tie keeps the primary.
  equal.secondary_slot().transaction_id = equal.primary_slot().transaction_id;
  EXPECT_TRUE(*equal.pick_primary_for_repair({}));
}

TEST(DatabaseHeader, GeometryThatDescribesNoLayoutIsCorrupted) {
  const auto good = sample_header().to_bytes(true);
  struct Case {
    std::size_t offset;
    std::uint32_t value;
  } cases[] = {{16, 3}, {20, 0}, {20, 3000}, {20, 1u << 21}, {28, 1u << 20}, {24, 1u << 21}, {12, 100}};
  for (const auto& c : cases) {
    auto bytes = good;
    put_u32(bytes.data() + c.offset, c.value);
    // Drops the trailing region, leaving the count of full regions as the reason for the
    // rejection.
    if (c.offset == 24) put_u32(bytes.data() + 28, 0);
    const auto [h, info] = parse(bytes);
    auto layout = h.checked_layout();
    ASSERT_FALSE(layout.has_value()) << c.offset << "=" << c.value;
    EXPECT_EQ(layout.error().kind(), StorageError::Kind::Corrupted);
  }
  EXPECT_TRUE(sample_header().checked_layout().has_value());
}

}  // namespace
}  // namespace oskel::tree_store::page_store

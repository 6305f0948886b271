// A page store that needs recovery, and super-headers whose unchecked
// geometry is damaged: both must answer errors and leave the file's bytes
// as they were, never stop the process or grow the file on a guess.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fault_injection_backend.hpp"
#include "oskel/tree_store/page_store/codec.hpp"
#include "oskel/tree_store/page_store/page_manager.hpp"

namespace oskel::tree_store::page_store {
namespace {

using oskel::testing::CrashPolicy;
using oskel::testing::FaultDisk;
using oskel::testing::FaultInjectionBackend;

constexpr std::size_t PAGE = 4096;
// Super-header fields (u32 LE) and commit slots.
constexpr std::size_t TRAILING_PAGES_AT = 28;
constexpr std::size_t FULL_REGIONS_AT = 24;
constexpr std::size_t SLOT0_AT = 64;
constexpr std::size_t SLOT1_AT = 192;

tl::expected<std::unique_ptr<TransactionalMemory>, DatabaseError> open_on(const std::shared_ptr<FaultDisk>& disk) {
  return TransactionalMemory::create(std::make_unique<FaultInjectionBackend>(disk), true, PAGE, std::nullopt, 1 << 20,
                                     1 << 20, true);
}

//! A file with two commits, as a crash leaves it: the recovery flag is set.
std::shared_ptr<FaultDisk> crashed_file() {
  auto disk = std::make_shared<FaultDisk>();
  auto mem = open_on(disk);
  EXPECT_TRUE(mem.has_value());
  EXPECT_TRUE((*mem)->begin_writable().has_value());
  auto ignore = PageTrackerPolicy::ignore();
  for (TransactionId id = 1; id <= 2; ++id) {
    auto page = (*mem)->allocate(PAGE, ignore);
    EXPECT_TRUE(page.has_value());
    BtreeHeader root{page->get_page_number(), 0, 0};
    page = tl::unexpected(StorageError::previous_io());  // let the page go
    EXPECT_TRUE((*mem)->commit(root, std::nullopt, std::nullopt, id, false, false).has_value());
  }
  return std::make_shared<FaultDisk>(disk->crash_image(CrashPolicy::DropUnsynced, 0));
}

std::vector<std::uint8_t> bytes_of(FaultDisk& disk) {
  std::lock_guard lock(disk.mutex);
  return disk.current;
}

void poke_u32(FaultDisk& disk, std::size_t at, std::uint32_t value) {
  put_u32(disk.current.data() + at, value);
  put_u32(disk.durable.data() + at, value);
}

// Committing, or rolling back, while the store still needs repair used to
// stop the process with a fatal assertion. A store in that state must answer
// an error and write nothing, so the next open repairs from the last good
// commit.
TEST(PageStoreRecoveryTest, ChangesWhileRecoveryIsNeededAreRefusedWithoutWriting) {
  auto disk = crashed_file();
  auto mem = open_on(disk);
  ASSERT_TRUE(mem.has_value()) << mem.error().to_string();
  ASSERT_TRUE(*(*mem)->needs_repair());
  const auto before = bytes_of(*disk);
  const std::string refused = "Previous I/O error occurred. Please close and re-open the database.";

  auto durable = (*mem)->commit(std::nullopt, std::nullopt, std::nullopt, 3, false, true);
  ASSERT_FALSE(durable.has_value());
  EXPECT_EQ(durable.error().to_string(), refused);
  auto quick = (*mem)->non_durable_commit(std::nullopt, std::nullopt, std::nullopt, 3);
  ASSERT_FALSE(quick.has_value());
  EXPECT_EQ(quick.error().to_string(), refused);
  auto rollback = (*mem)->rollback_uncommitted_writes();
  ASSERT_FALSE(rollback.has_value());
  EXPECT_EQ(rollback.error().to_string(), refused);

  mem->reset();
  EXPECT_EQ(bytes_of(*disk), before);
  auto again = open_on(disk);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(*(*again)->needs_repair());
  EXPECT_EQ(*(*again)->get_last_committed_transaction_id(), 2u);
}

// The geometry fields carry no checksum. A damaged field that claims a
// layout far beyond the file used to make the open grow the file to it
// (terabytes) before anything else was checked.
TEST(PageStoreRecoveryTest, ADamagedGeometryIsRefusedBeforeTheFileGrows) {
  struct Case {
    const char* name;
    void (*damage)(FaultDisk&);
    std::string expected;  // a part of the error's text; empty: the open succeeds
  };
  const std::vector<Case> cases = {
      {"huge region count", [](FaultDisk& d) { poke_u32(d, FULL_REGIONS_AT, 100'000); },
       "the super-header's geometry is damaged"},
      {"larger layout and both commit slots damaged",
       [](FaultDisk& d) {
         poke_u32(d, TRAILING_PAGES_AT, get_u32(d.current.data() + TRAILING_PAGES_AT) + 16);
         d.current[SLOT0_AT + 20] ^= 1;
         d.durable[SLOT0_AT + 20] ^= 1;
         d.current[SLOT1_AT + 20] ^= 1;
         d.durable[SLOT1_AT + 20] ^= 1;
       },
       "Both commit slots are corrupted"},
      // What a crash can leave: the header of a grown layout reached the disk,
      // the new length did not. The file gets its length back.
      {"slightly larger layout",
       [](FaultDisk& d) { poke_u32(d, TRAILING_PAGES_AT, get_u32(d.current.data() + TRAILING_PAGES_AT) + 16); },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto disk = crashed_file();
    c.damage(*disk);
    const auto before = bytes_of(*disk);
    auto mem = open_on(disk);
    if (c.expected.empty()) {
      ASSERT_TRUE(mem.has_value()) << mem.error().to_string();
      EXPECT_TRUE(*(*mem)->needs_repair());
      EXPECT_EQ(bytes_of(*disk).size(), before.size() + 16 * PAGE);
      continue;
    }
    ASSERT_FALSE(mem.has_value());
    const std::string text = mem.error().to_string();
    EXPECT_EQ(text.rfind("DB corrupted: ", 0), 0u) << text;
    EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    EXPECT_EQ(bytes_of(*disk), before);
  }
}

// A crash that tore a page written at the end of the file leaves part of a
// page behind. The open used to refuse such a file ("matches no layout");
// the torn part belongs to no commit and is cut off.
TEST(PageStoreRecoveryTest, APartPageAtTheEndIsCutOff) {
  auto disk = crashed_file();
  const std::size_t whole = bytes_of(*disk).size();
  {
    std::lock_guard lock(disk->mutex);
    disk->current.resize(whole + PAGE / 2, 0xAB);
    disk->durable = disk->current;
  }
  auto mem = open_on(disk);
  ASSERT_TRUE(mem.has_value()) << mem.error().to_string();
  EXPECT_TRUE(*(*mem)->needs_repair());
  EXPECT_EQ(*(*mem)->get_last_committed_transaction_id(), 2u);
  EXPECT_EQ(bytes_of(*disk).size() % PAGE, 0u);
  EXPECT_LE(bytes_of(*disk).size(), whole);
}

}  // namespace
}  // namespace oskel::tree_store::page_store

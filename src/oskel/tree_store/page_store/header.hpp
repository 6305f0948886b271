#pragma once

// The 320-byte super-header at the start of the file.
//
//   0   9  magic ("oskl" 1A 0A A9 0D 0A), or zeros while a new file is made
//   9   1  flags: bit 0 primary slot, bit 1 recovery required, bit 2 two-phase
//  12  20  page size, region header pages, region max data pages,
//          full regions, trailing region pages (u32 each)
//  32   8  packed page number of the region tracker page (format 2)
//  64 128  commit slot 0
// 192 128  commit slot 1
//
// Commit slot: version (1), three root-present bytes, 4 reserved, the data,
// system and freed roots (32 each, at 8, 40, 72), the transaction id at 104
// and at 112 the XXH3-128 of bytes 0..111, low half first.
//
// A commit fills the secondary slot and then flips the primary bit, so the
// primary slot always names a complete commit.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include <tl/expected.hpp>

#include "oskel/error.hpp"
#include "oskel/ids.hpp"
#include "oskel/tree_store/btree_header.hpp"
#include "oskel/tree_store/page_store/layout.hpp"
#include "oskel/tree_store/page_store/page_number.hpp"

namespace oskel::tree_store::page_store {

inline constexpr std::size_t DB_HEADER_SIZE = 320;
inline constexpr std::size_t TRANSACTION_HEADER_SIZE = 128;
inline constexpr std::array<std::uint8_t, 9> MAGIC_NUMBER = {'o', 's', 'k', 'l', 0x1A, 0x0A, 0xA9, 0x0D, 0x0A};
inline constexpr std::uint8_t FILE_FORMAT_VERSION1 = 1;
inline constexpr std::uint8_t FILE_FORMAT_VERSION2 = 2;
inline constexpr std::uint8_t FILE_FORMAT_VERSION3 = 3;

//! One commit slot: the roots and id of one committed state.
struct TransactionHeader {
  std::uint8_t version = FILE_FORMAT_VERSION3;
  std::optional<BtreeHeader> data_root;
  std::optional<BtreeHeader> system_root;
  std::optional<BtreeHeader> freed_root;
  TransactionId transaction_id = 0;

  //! The slot and whether its checksum fails; a version other than 2 or 3
  //! is an error.
  [[nodiscard]] static tl::expected<std::pair<TransactionHeader, bool>, DatabaseError> from_bytes(
      std::span<const std::uint8_t, TRANSACTION_HEADER_SIZE> bytes);
  [[nodiscard]] std::array<std::uint8_t, TRANSACTION_HEADER_SIZE> to_bytes() const;

  friend bool operator==(const TransactionHeader&, const TransactionHeader&) = default;
};

//! What a parsed header says about damage; deciding what follows is the
//! page store's business.
struct HeaderRepairInfo {
  bool invalid_magic_number = false;
  bool primary_corrupted = false;
  bool secondary_corrupted = false;
};

class DatabaseHeader {
 public:
  DatabaseHeader(const DatabaseLayout& layout, PageNumber region_tracker, TransactionHeader slot);

  [[nodiscard]] static tl::expected<std::pair<DatabaseHeader, HeaderRepairInfo>, DatabaseError> from_bytes(
      std::span<const std::uint8_t, DB_HEADER_SIZE> bytes);
  [[nodiscard]] std::array<std::uint8_t, DB_HEADER_SIZE> to_bytes(bool include_magic) const;

  //! Chooses the slot to trust after a crash: true when the primary stays.
  [[nodiscard]] tl::expected<bool, StorageError> pick_primary_for_repair(const HeaderRepairInfo& info);

  //! The layout the geometry fields describe; `checked_layout` first confirms
  //! that they describe one at all (they are not covered by a checksum).
  [[nodiscard]] DatabaseLayout layout() const;
  [[nodiscard]] tl::expected<DatabaseLayout, StorageError> checked_layout() const;
  void set_layout(const DatabaseLayout& layout);

  [[nodiscard]] PageNumber region_tracker() const;
  void set_region_tracker(PageNumber page);

  [[nodiscard]] TransactionHeader& primary_slot() { return slots_[primary_slot_]; }
  [[nodiscard]] const TransactionHeader& primary_slot() const { return slots_[primary_slot_]; }
  [[nodiscard]] TransactionHeader& secondary_slot() { return slots_[primary_slot_ ^ 1]; }
  [[nodiscard]] const TransactionHeader& secondary_slot() const { return slots_[primary_slot_ ^ 1]; }
  [[nodiscard]] std::uint8_t primary_slot_index() const { return primary_slot_; }
  void swap_primary_slot() { primary_slot_ ^= 1; }

  bool recovery_required = false;
  bool two_phase_commit = false;

  [[nodiscard]] std::uint32_t page_size() const { return page_size_; }
  [[nodiscard]] std::uint32_t region_header_pages() const { return region_header_pages_; }
  [[nodiscard]] std::uint32_t region_max_data_pages() const { return region_max_data_pages_; }
  [[nodiscard]] std::uint32_t full_regions() const { return full_regions_; }
  [[nodiscard]] std::uint32_t trailing_region_pages() const { return trailing_region_pages_; }

  friend bool operator==(const DatabaseHeader&, const DatabaseHeader&) = default;

 private:
  DatabaseHeader() = default;

  std::array<TransactionHeader, 2> slots_{};
  std::uint8_t primary_slot_ = 0;
  std::uint32_t page_size_ = 0;
  std::uint32_t region_header_pages_ = 0;
  std::uint32_t region_max_data_pages_ = 0;
  std::uint32_t full_regions_ = 0;
  std::uint32_t trailing_region_pages_ = 0;
  PageNumber region_tracker_;
};

}  // namespace oskel::tree_store::page_store

/*
 * Translates the database header between its fixed 320-byte form and an object holding the region
 * geometry, the flags and two commit slots. Each slot carries its own version, tree roots,
 * transaction id and checksum, and one flag bit says which slot is the primary. Parsing reports a
 * damaged checksum or magic number beside the parsed header instead of failing, and the repair
 * step uses that report to settle on a primary slot. The geometry is taken from the bytes
 * unchecked, so a header read from a file has to pass `checked_layout` before `layout` is relied
 * on.
 */
#include "oskel/tree_store/page_store/header.hpp"

#include <algorithm>
#include <bit>
#include <string>

#include "oskel/invariant.hpp"
#include "oskel/tree_store/page_store/codec.hpp"
#include "oskel/tree_store/page_store/xxh3.hpp"

namespace oskel::tree_store::page_store {
namespace {

constexpr std::size_t VERSION_OFFSET = 0;
constexpr std::size_t ROOT_PRESENT_OFFSET = 1;  // data, system, freed
constexpr std::size_t ROOTS_OFFSET = 8;         // 32 bytes each
constexpr std::size_t TRANSACTION_ID_OFFSET = 104;
constexpr std::size_t SLOT_CHECKSUM_OFFSET = 112;

constexpr std::size_t FLAGS_OFFSET = 9;
constexpr std::size_t PAGE_SIZE_OFFSET = 12;
constexpr std::size_t REGION_HEADER_PAGES_OFFSET = 16;
constexpr std::size_t REGION_MAX_DATA_PAGES_OFFSET = 20;
constexpr std::size_t FULL_REGIONS_OFFSET = 24;
constexpr std::size_t TRAILING_REGION_PAGES_OFFSET = 28;
constexpr std::size_t REGION_TRACKER_OFFSET = 32;
constexpr std::size_t SLOT0_OFFSET = 64;
constexpr std::size_t SLOT1_OFFSET = 192;

constexpr std::uint8_t PRIMARY_BIT = 1;
constexpr std::uint8_t RECOVERY_REQUIRED_BIT = 2;
constexpr std::uint8_t TWO_PHASE_COMMIT_BIT = 4;

// These tie the offsets to the sizes: 192 + 128 = 320 for the header, 8 + 3 * 32 = 104 for the
// roots and 112 + 16 = 128 for a slot. A field that grows or moves stops the build instead of
// overlapping its neighbour.
static_assert(SLOT1_OFFSET + TRANSACTION_HEADER_SIZE == DB_HEADER_SIZE);
static_assert(ROOTS_OFFSET + 3 * BtreeHeader::SERIALIZED_SIZE == TRANSACTION_ID_OFFSET);
static_assert(SLOT_CHECKSUM_OFFSET + 16 == TRANSACTION_HEADER_SIZE);

}  // namespace

// The bool is true when the stored checksum does not match. An unsupported version is an error
// instead, as the remaining bytes could not be interpreted.
tl::expected<std::pair<TransactionHeader, bool>, DatabaseError> TransactionHeader::from_bytes(
    std::span<const std::uint8_t, TRANSACTION_HEADER_SIZE> bytes) {
  const std::uint8_t version = bytes[VERSION_OFFSET];
  if (version == FILE_FORMAT_VERSION1) return tl::unexpected(DatabaseError::upgrade_required(version));
  if (version != FILE_FORMAT_VERSION2 && version != FILE_FORMAT_VERSION3) {
    return tl::unexpected(DatabaseError(StorageError::corrupted("Expected file format version <= " +
                                                                std::to_string(FILE_FORMAT_VERSION3) + ", found " +
                                                                std::to_string(version))));
  }
  TransactionHeader h;
  h.version = version;
  // The array order is the order in the file, so root i pairs with presence byte 1 + i and the 32
  // bytes at 8 + 32 * i.
  std::optional<BtreeHeader>* roots[3] = {&h.data_root, &h.system_root, &h.freed_root};
  for (std::size_t i = 0; i < 3; ++i) {
    if (bytes[ROOT_PRESENT_OFFSET + i] != 0) {
      *roots[i] = BtreeHeader::from_le_bytes(bytes.data() + ROOTS_OFFSET + i * BtreeHeader::SERIALIZED_SIZE);
    }
  }
  h.transaction_id = get_u64(bytes.data() + TRANSACTION_ID_OFFSET);
  // The checksum covers the 112 bytes before it, unused ones included.
  const u128 computed = hash128_with_seed(bytes.first(SLOT_CHECKSUM_OFFSET), 0);
  const bool corrupted = computed != get_u128(bytes.data() + SLOT_CHECKSUM_OFFSET);
  return std::pair{h, corrupted};
}

std::array<std::uint8_t, TRANSACTION_HEADER_SIZE> TransactionHeader::to_bytes() const {
  OSKEL_ASSERT_MSG(version == FILE_FORMAT_VERSION2 || version == FILE_FORMAT_VERSION3,
                   "assertion failed: self.version == FILE_FORMAT_VERSION2 || self.version == FILE_FORMAT_VERSION3");
  // Starting from zeros gives absent roots and unused bytes a fixed value, so equal slots give
  // equal bytes and checksums.
  std::array<std::uint8_t, TRANSACTION_HEADER_SIZE> out{};
  out[VERSION_OFFSET] = version;
  const std::optional<BtreeHeader>* roots[3] = {&data_root, &system_root, &freed_root};
  for (std::size_t i = 0; i < 3; ++i) {
    if (*roots[i]) {
      out[ROOT_PRESENT_OFFSET + i] = 1;
      const auto root = (*roots[i])->to_le_bytes();
      std::copy(root.begin(), root.end(), out.begin() + ROOTS_OFFSET + i * BtreeHeader::SERIALIZED_SIZE);
    }
  }
  put_u64(out.data() + TRANSACTION_ID_OFFSET, transaction_id);
  // Comes last, since it hashes everything written above it.
  put_u128(out.data() + SLOT_CHECKSUM_OFFSET,
           hash128_with_seed(std::span<const std::uint8_t>(out.data(), SLOT_CHECKSUM_OFFSET), 0));
  return out;
}

// Both slots start as copies of `slot`, so either one is a complete commit from the start. The
// region shape is set in the initialiser list because `set_layout` asserts that it matches and
// fills in only the region counts.
DatabaseHeader::DatabaseHeader(const DatabaseLayout& layout, PageNumber region_tracker, TransactionHeader slot)
    : slots_{slot, slot},
      page_size_(layout.full_region_layout().page_size()),
      region_header_pages_(layout.full_region_layout().header_pages()),
      region_max_data_pages_(layout.full_region_layout().num_pages()),
      region_tracker_(region_tracker) {
  set_layout(layout);
}

tl::expected<std::pair<DatabaseHeader, HeaderRepairInfo>, DatabaseError> DatabaseHeader::from_bytes(
    std::span<const std::uint8_t, DB_HEADER_SIZE> bytes) {
  DatabaseHeader h;
  h.page_size_ = get_u32(bytes.data() + PAGE_SIZE_OFFSET);
  h.region_header_pages_ = get_u32(bytes.data() + REGION_HEADER_PAGES_OFFSET);
  h.region_max_data_pages_ = get_u32(bytes.data() + REGION_MAX_DATA_PAGES_OFFSET);
  h.full_regions_ = get_u32(bytes.data() + FULL_REGIONS_OFFSET);
  h.trailing_region_pages_ = get_u32(bytes.data() + TRAILING_REGION_PAGES_OFFSET);
  h.region_tracker_ = PageNumber::from_u64(get_u64(bytes.data() + REGION_TRACKER_OFFSET));

  auto slot0 = TransactionHeader::from_bytes(bytes.subspan<SLOT0_OFFSET, TRANSACTION_HEADER_SIZE>());
  // An unsupported version in either slot fails the whole parse, even when that slot is not the
  // primary.
  if (!slot0) return tl::unexpected(slot0.error());
  auto slot1 = TransactionHeader::from_bytes(bytes.subspan<SLOT1_OFFSET, TRANSACTION_HEADER_SIZE>());
  if (!slot1) return tl::unexpected(slot1.error());
  h.slots_ = {slot0->first, slot1->first};

  const std::uint8_t flags = bytes[FLAGS_OFFSET];
  // The primary flag is bit 0, so the masked value is 0 or 1 and serves directly as an index into
  // the slots.
  h.primary_slot_ = flags & PRIMARY_BIT;
  h.recovery_required = (flags & RECOVERY_REQUIRED_BIT) != 0;
  h.two_phase_commit = (flags & TWO_PHASE_COMMIT_BIT) != 0;

  HeaderRepairInfo info;
  info.invalid_magic_number = !std::equal(MAGIC_NUMBER.begin(), MAGIC_NUMBER.end(), bytes.begin());
  const bool corrupted[2] = {slot0->second, slot1->second};
  info.primary_corrupted = corrupted[h.primary_slot_];
  // XOR with 1 gives the other slot: 0 becomes 1 and 1 becomes 0.
  info.secondary_corrupted = corrupted[h.primary_slot_ ^ 1];
  return std::pair{h, info};
}

// Without `include_magic` the magic number's bytes stay zero, while the rest of the header is
// written as usual.
std::array<std::uint8_t, DB_HEADER_SIZE> DatabaseHeader::to_bytes(bool include_magic) const {
  std::array<std::uint8_t, DB_HEADER_SIZE> out{};
  if (include_magic) std::copy(MAGIC_NUMBER.begin(), MAGIC_NUMBER.end(), out.begin());
  out[FLAGS_OFFSET] = static_cast<std::uint8_t>(primary_slot_ | (recovery_required ? RECOVERY_REQUIRED_BIT : 0) |
                                                (two_phase_commit ? TWO_PHASE_COMMIT_BIT : 0));
  put_u32(out.data() + PAGE_SIZE_OFFSET, page_size_);
  put_u32(out.data() + REGION_HEADER_PAGES_OFFSET, region_header_pages_);
  put_u32(out.data() + REGION_MAX_DATA_PAGES_OFFSET, region_max_data_pages_);
  put_u32(out.data() + FULL_REGIONS_OFFSET, full_regions_);
  put_u32(out.data() + TRAILING_REGION_PAGES_OFFSET, trailing_region_pages_);
  put_u64(out.data() + REGION_TRACKER_OFFSET, region_tracker_.to_u64());
  const auto s0 = slots_[0].to_bytes();
  const auto s1 = slots_[1].to_bytes();
  std::copy(s0.begin(), s0.end(), out.begin() + SLOT0_OFFSET);
  std::copy(s1.begin(), s1.end(), out.begin() + SLOT1_OFFSET);
  return out;
}

// Returns true when the primary slot stays and false when the slots were swapped. The swap changes
// this object only; the file keeps its old flag until the header is written again.
tl::expected<bool, StorageError> DatabaseHeader::pick_primary_for_repair(const HeaderRepairInfo& info) {
  if (two_phase_commit) {
    // The slot was flushed before the primary bit flipped: it must be whole.
    if (info.primary_corrupted) {
      return tl::unexpected(StorageError::corrupted("Primary is corrupted despite 2-phase commit"));
    }
    // A newer secondary is not considered here: the primary bit alone decides which commit counts.
    return true;
  }
  if (info.primary_corrupted) {
    if (info.secondary_corrupted) return tl::unexpected(StorageError::corrupted("Both commit slots are corrupted"));
    swap_primary_slot();
    return false;
  }
  // The secondary's id counts only if its checksum holds. With a primary at transaction 7 and an
  // intact secondary at 8, the secondary takes over; equal ids keep the primary.
  if (!info.secondary_corrupted && secondary_slot().transaction_id > primary_slot().transaction_id) {
    swap_primary_slot();
    return false;
  }
  return true;
}

DatabaseLayout DatabaseHeader::layout() const {
  const RegionLayout full(region_max_data_pages_, region_header_pages_, page_size_);
  std::optional<RegionLayout> trailing;
  // Zero trailing pages stands for no trailing region, the same encoding that `set_layout` stores.
  if (trailing_region_pages_ != 0) trailing = RegionLayout(trailing_region_pages_, region_header_pages_, page_size_);
  return DatabaseLayout(full, full_regions_, trailing);
}

// Checks the geometry in order, the page and region sizes first because the later checks calculate
// with them.
tl::expected<DatabaseLayout, StorageError> DatabaseHeader::checked_layout() const {
  const auto bad = [](const std::string& what) {
    return tl::unexpected(StorageError::corrupted("super-header geometry: " + what));
  };
  // With both conditions the smallest page size accepted is 512, the first power of two that holds
  // the 320-byte header.
  if (page_size_ < DB_HEADER_SIZE || !std::has_single_bit(page_size_)) return bad("bad page size");
  if (region_max_data_pages_ == 0 || region_max_data_pages_ > (1u << MAX_PAGE_ORDER) ||
      !std::has_single_bit(region_max_data_pages_)) {
    return bad("bad region size");
  }
  if (trailing_region_pages_ >= region_max_data_pages_) return bad("trailing region as large as a full region");
  // Summed in 64 bits, so 4294967295 full regions and a trailing one do not wrap to 0.
  const std::uint64_t regions = std::uint64_t{full_regions_} + (trailing_region_pages_ != 0 ? 1 : 0);
  if (regions == 0 || regions > MAX_REGIONS) return bad("bad region count");
  // The region headers must have room for their allocators.
  if (region_header_pages_ < region_header_pages_expensive(page_size_, region_max_data_pages_)) {
    return bad("region header too small");
  }
  // The product fits in 64 bits: the sum is below 2^33 pages and a 32-bit power of two is at most
  // 2^31. With 4096-byte pages the limit below allows 2^28 pages per region, header pages
  // included.
  const std::uint64_t region_bytes = (std::uint64_t{region_header_pages_} + region_max_data_pages_) * page_size_;
  if (region_bytes > (std::uint64_t{1} << 40)) return bad("region too large");
  return layout();
}

// Only the number of full regions and the size of the trailing one may change; the shape of a full
// region is fixed once the header exists.
void DatabaseHeader::set_layout(const DatabaseLayout& layout) {
  const auto& full = layout.full_region_layout();
  OSKEL_ASSERT(full.num_pages() == region_max_data_pages_);
  OSKEL_ASSERT(full.header_pages() == region_header_pages_);
  OSKEL_ASSERT(full.page_size() == page_size_);
  full_regions_ = layout.num_full_regions();
  trailing_region_pages_ = layout.trailing_region_layout() ? layout.trailing_region_layout()->num_pages() : 0;
}

// Whether this may be called depends on the current primary slot's version, so swapping slots of
// different versions can change the answer.
PageNumber DatabaseHeader::region_tracker() const {
  OSKEL_ASSERT(primary_slot().version != FILE_FORMAT_VERSION3);
  return region_tracker_;
}

void DatabaseHeader::set_region_tracker(PageNumber page) {
  OSKEL_ASSERT(primary_slot().version != FILE_FORMAT_VERSION3);
  region_tracker_ = page;
}

}  // namespace oskel::tree_store::page_store

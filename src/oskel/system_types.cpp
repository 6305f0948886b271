/*
 * Converts the values and keys of the system tables between their stored little-endian bytes and
 * typed form. Page lists start with a 16-bit count, checked against the buffer before entries are
 * read, and `PageListMut` edits them in place. Keys are compared in their stored form, by decoded
 * integers rather than byte by byte.
 */
#include "oskel/system_types.hpp"

#include <algorithm>

#include "oskel/invariant.hpp"

namespace oskel {

namespace {

std::uint64_t u64_at(Bytes bytes, std::size_t at) { return detail::load_le<std::uint64_t>(bytes.data() + at); }

}  // namespace

tl::expected<PageList, StorageError> PageList::from_bytes(Bytes bytes) {
  if (bytes.size() < HEADER_SIZE) {
    return tl::unexpected(StorageError::corrupted("A page list of " + std::to_string(bytes.size()) +
                                                  " bytes has no count"));
  }
  const std::size_t count = detail::load_le<std::uint16_t>(bytes.data());
  // The bytes may be longer than the count needs, as in a slot that is only partly filled; a count
  // that needs more than is there is corruption. This check keeps later `get` calls inside the
  // buffer.
  if (required_bytes(count) > bytes.size()) {
    return tl::unexpected(StorageError::corrupted("A page list counts " + std::to_string(count) + " pages in " +
                                                  std::to_string(bytes.size()) + " bytes"));
  }
  return PageList(bytes, count);
}

void PageList::initialize(std::span<std::uint8_t> slot) {
  OSKEL_ASSERT_MSG(slot.size() >= 8, "a page list slot has at least 8 bytes");
  // A zero count makes the slot an empty list, which the `PageListMut` constructor relies on when
  // it checks the count against the slot size. Bytes past the first eight are left as they are.
  std::fill_n(slot.begin(), 8, std::uint8_t{0});
}

PageNumber PageList::get(std::size_t i) const {
  OSKEL_ASSERT(i < count_);
  return PageNumber::from_u64(u64_at(bytes_, HEADER_SIZE + ENTRY_SIZE * i));
}

PageListMut::PageListMut(std::span<std::uint8_t> slot) : slot_(slot) {
  OSKEL_ASSERT(slot_.size() >= PageList::HEADER_SIZE);
  OSKEL_ASSERT(PageList::required_bytes(len()) <= slot_.size());
}

std::size_t PageListMut::len() const { return detail::load_le<std::uint16_t>(slot_.data()); }

PageNumber PageListMut::get(std::size_t i) const {
  OSKEL_ASSERT(i < len());
  return PageNumber::from_u64(u64_at(slot_, PageList::HEADER_SIZE + PageList::ENTRY_SIZE * i));
}

// Only the count is reset; the old entries stay in the slot until later pushes overwrite them.
void PageListMut::clear() { slot_[0] = slot_[1] = 0; }

void PageListMut::push(PageNumber page) {
  const std::size_t n = len();
  // The count is 16 bits wide: a push at 65535 entries would wrap it to 0, so 65534 is the last
  // length that may still grow.
  OSKEL_ASSERT_MSG(n < capacity() && n < 0xFFFF, "a page list slot is full");
  const auto packed = detail::store_le<std::uint64_t>(page.to_u64());
  std::copy(packed.begin(), packed.end(), slot_.begin() + static_cast<std::ptrdiff_t>(PageList::required_bytes(n)));
  const auto count = detail::store_le<std::uint16_t>(static_cast<std::uint16_t>(n + 1));
  // Low byte first: going from 300 to 301 entries (0x012D) stores 45, then 1.
  slot_[0] = count[0];
  slot_[1] = count[1];
}

tl::expected<AllocatorStateKey, StorageError> Value<AllocatorStateKey>::from_bytes(Bytes bytes) {
  // Has to come before the switch, which reads the tag from the first byte.
  if (bytes.empty()) return tl::unexpected(detail::wrong_width("oskel::AllocatorStateKey", 5, 0));
  switch (bytes[0]) {
    case 0:
      if (bytes.size() != 5) return tl::unexpected(detail::wrong_width("oskel::AllocatorStateKey", 5, bytes.size()));
      // The region follows the tag in little-endian order: bytes 0, 2, 1, 0, 0 give region 258.
      return AllocatorStateKey::for_region(detail::load_le<std::uint32_t>(bytes.data() + 1));
    case 1:
      return AllocatorStateKey::region_tracker();
    case 2:
      return AllocatorStateKey::transaction_id();
    default:
      return tl::unexpected(
          StorageError::corrupted("Unknown allocator state key tag " + std::to_string(bytes[0])));
  }
}

std::array<std::uint8_t, 5> Value<AllocatorStateKey>::as_bytes(const AllocatorStateKey& key) {
  // Zero-filled, so kinds without a region still encode to five bytes, with the last four zero.
  std::array<std::uint8_t, 5> out{};
  out[0] = static_cast<std::uint8_t>(key.kind);
  if (key.kind == AllocatorStateKey::Kind::Region) {
    const auto region = detail::store_le<std::uint32_t>(key.region);
    std::copy(region.begin(), region.end(), out.begin() + 1);
  }
  return out;
}

std::strong_ordering Value<AllocatorStateKey>::compare(Bytes a, Bytes b) {
  OSKEL_ASSERT(a.size() == 5 && b.size() == 5);
  if (const auto c = a[0] <=> b[0]; c != 0) return c;
  // Only tag 0 carries a region; for other tags an equal tag means an equal key, whatever the
  // remaining bytes hold.
  if (a[0] != 0) return std::strong_ordering::equal;
  // Compared as integers because the low byte is stored first: bytewise, region 256 (0, 1, 0, 0)
  // would sort before region 1 (1, 0, 0, 0).
  return detail::load_le<std::uint32_t>(a.data() + 1) <=> detail::load_le<std::uint32_t>(b.data() + 1);
}

tl::expected<TransactionIdWithPagination, StorageError> Value<TransactionIdWithPagination>::from_bytes(Bytes bytes) {
  if (bytes.size() != 16) {
    return tl::unexpected(detail::wrong_width("oskel::TransactionIdWithPagination", 16, bytes.size()));
  }
  return TransactionIdWithPagination{u64_at(bytes, 0), u64_at(bytes, 8)};
}

std::array<std::uint8_t, 16> Value<TransactionIdWithPagination>::as_bytes(const TransactionIdWithPagination& key) {
  std::array<std::uint8_t, 16> out{};
  const auto id = detail::store_le<std::uint64_t>(key.transaction_id);
  const auto page = detail::store_le<std::uint64_t>(key.pagination_id);
  std::copy(id.begin(), id.end(), out.begin());
  std::copy(page.begin(), page.end(), out.begin() + 8);
  return out;
}

std::strong_ordering Value<TransactionIdWithPagination>::compare(Bytes a, Bytes b) {
  OSKEL_ASSERT(a.size() == 16 && b.size() == 16);
  // The transaction id decides first, so the entries of one transaction are adjacent, ordered by
  // pagination id: (5, 9) sorts before (6, 0).
  if (const auto c = u64_at(a, 0) <=> u64_at(b, 0); c != 0) return c;
  return u64_at(a, 8) <=> u64_at(b, 8);
}

}  // namespace oskel

/*
 * Converts freed-tree keys and page lists between stored bytes and values. A list's length is
 * checked once, in FreedPageList::from_bytes, so get can locate an entry by arithmetic alone.
 * PageListMut caches no count: push_back rereads and rewrites it in the slot, which must therefore
 * be initialized or already hold a list.
 */
#include "oskel/tree_store/freed_tree_records.hpp"

#include <algorithm>
#include <string>

#include "oskel/invariant.hpp"
#include "oskel/tree_store/page_store/codec.hpp"

namespace oskel::tree_store {

namespace {

// Low byte first, so bytes 2, 1 give 258; callers must ensure two bytes exist.
std::size_t stored_count(Bytes bytes) { return std::size_t{bytes[0]} | (std::size_t{bytes[1]} << 8); }

StorageError short_list(std::size_t count, std::size_t size) {
  return StorageError::corrupted("Freed page list counts " + std::to_string(count) + " pages in " +
                                 std::to_string(size) + " bytes");
}

}  // namespace

std::array<std::uint8_t, FreedTableKey::WIDTH> FreedTableKey::to_bytes() const {
  std::array<std::uint8_t, WIDTH> out{};
  page_store::put_u64(out.data(), transaction_id);
  page_store::put_u64(out.data() + 8, pagination_id);
  return out;
}

tl::expected<FreedTableKey, StorageError> FreedTableKey::from_bytes(Bytes bytes) {
  if (bytes.size() != WIDTH) {
    return tl::unexpected(StorageError::corrupted("Freed tree key of " + std::to_string(bytes.size()) + " bytes"));
  }
  return FreedTableKey{page_store::get_u64(bytes.data()), page_store::get_u64(bytes.data() + 8)};
}

// Decoding is needed because little-endian bytes do not sort as numbers: 256 is stored as 0, 1,
// ... and would sort before 1, stored as 1, 0, ...
std::strong_ordering FreedTableKey::compare(Bytes a, Bytes b) {
  const auto ka = from_bytes(a);
  const auto kb = from_bytes(b);
  if (!ka || !kb) return compare_bytes(a, b);
  return *ka <=> *kb;
}

tl::expected<FreedPageList, StorageError> FreedPageList::from_bytes(Bytes bytes) {
  if (bytes.size() < 2) return tl::unexpected(short_list(0, bytes.size()));
  const std::size_t count = stored_count(bytes);
  if (required_bytes(count) > bytes.size()) return tl::unexpected(short_list(count, bytes.size()));
  return FreedPageList(bytes, count);
}

page_store::PageNumber FreedPageList::get(std::size_t i) const {
  OSKEL_ASSERT(i < count_);
  return page_store::PageNumber::from_u64(page_store::get_u64(bytes_.data() + 2 + 8 * i));
}

void FreedPageList::initialize(std::span<std::uint8_t> slot) {
  OSKEL_ASSERT_MSG(slot.size() >= 8, "assertion failed: data.len() >= 8");
  std::fill_n(slot.begin(), 8, std::uint8_t{0});
}

tl::expected<void, StorageError> PageListMut::push_back(page_store::PageNumber page) {
  OSKEL_ASSERT(slot_.size() >= 2);
  const std::size_t count = stored_count(slot_);
  // Checked before the assertion below, so a damaged count is returned as an error instead of
  // being fatal.
  if (FreedPageList::required_bytes(count) > slot_.size()) return tl::unexpected(short_list(count, slot_.size()));
  OSKEL_ASSERT_MSG(FreedPageList::required_bytes(count + 1) <= slot_.size() && count < 0xFFFF,
                   "page list slot is full");
  // The old list's end is the new entry's offset: with count 2 it goes to bytes 18 to 25.
  page_store::put_u64(slot_.data() + FreedPageList::required_bytes(count), page.to_u64());
  slot_[0] = static_cast<std::uint8_t>(count + 1);
  slot_[1] = static_cast<std::uint8_t>((count + 1) >> 8);
  return {};
}

void PageListMut::clear() {
  OSKEL_ASSERT(slot_.size() >= 2);
  // Old page numbers stay in the slot, unreachable at count 0, until later appends overwrite them.
  slot_[0] = 0;
  slot_[1] = 0;
}

}  // namespace oskel::tree_store

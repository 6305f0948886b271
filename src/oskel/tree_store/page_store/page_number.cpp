/*
 * Packs a block address into 64 bits and back, turns it into byte offsets, and orders blocks by
 * position. The byte-array forms go through the u64 forms, so both share one bit layout. The
 * comparisons work on first base pages, which lets blocks of different orders be compared.
 */
#include "oskel/tree_store/page_store/page_number.hpp"

#include "oskel/invariant.hpp"
#include "oskel/tree_store/page_store/codec.hpp"

namespace oskel::tree_store::page_store {

// Nothing is rejected here: bits 40-58 are dropped and an order up to 31 comes through, so callers
// reading stored data must check the range themselves.
PageNumber PageNumber::from_u64(std::uint64_t v) {
  const auto order = static_cast<std::uint8_t>(v >> 59);
  const auto region = static_cast<std::uint32_t>((v >> 20) & 0xFFFFF);
  // Only 20 - order index bits are meaningful for a block of this order.
  const auto index = static_cast<std::uint32_t>(v & (std::uint64_t{0xFFFFF} >> order));
  return PageNumber(region, index, order);
}

PageNumber PageNumber::from_le_bytes(const std::array<std::uint8_t, 8>& bytes) { return from_u64(get_u64(bytes.data())); }

std::uint64_t PageNumber::to_u64() const {
  return (std::uint64_t{page_index} & 0xFFFFF) | ((std::uint64_t{region} & 0xFFFFF) << 20) |
         ((std::uint64_t{page_order} & 0x1F) << 59);
}

std::array<std::uint8_t, 8> PageNumber::to_le_bytes() const {
  std::array<std::uint8_t, 8> out{};
  put_u64(out.data(), to_u64());
  return out;
}

std::pair<std::uint64_t, std::uint64_t> PageNumber::address_range(std::uint64_t page_size, std::uint64_t region_bytes,
                                                                  std::uint64_t region_header_bytes) const {
  // With 4096-byte pages, order 1 and index 3 give a len of 8192 and a start 24576 bytes past the
  // region header.
  const std::uint64_t len = page_size << page_order;
  const std::uint64_t start = page_size + std::uint64_t{region} * region_bytes + region_header_bytes +
                              std::uint64_t{page_index} * len;
  return {start, start + len};
}

bool PageNumber::is_before(const PageNumber& other) const {
  if (region != other.region) return region < other.region;
  OSKEL_ASSERT_MSG(first_base_page() != other.first_base_page(), debug() + " overlaps " + other.debug());
  return first_base_page() < other.first_base_page();
}

std::string PageNumber::debug() const {
  std::string out(1, 'r');
  out += std::to_string(region);
  out += '.';
  out += std::to_string(page_index);
  out += '/';
  out += std::to_string(page_order);
  return out;
}

std::strong_ordering operator<=>(const PageNumber& a, const PageNumber& b) {
  if (a.region != b.region) return a.region <=> b.region;
  const auto first_a = a.first_base_page();
  const auto first_b = b.first_base_page();
  // Equal starts are accepted only for equal orders: r0.2/1 and r0.1/2 both begin at base page 4,
  // so they reach the failure below.
  if (a.page_order == b.page_order || first_a != first_b) return first_a <=> first_b;
  ::oskel::invariant_failed(a.debug() + " overlaps " + b.debug() + ", but is not equal", __FILE__, __LINE__);
}

}  // namespace oskel::tree_store::page_store

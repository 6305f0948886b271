/*
 * Computes the checksum of a leaf or branch page over its used bytes only, so whatever follows the
 * last entry has no influence. Both functions read the entry count, derive the used length from
 * the fixed widths or the last stored end offset, reject a length beyond the data and hash from
 * byte 0. Neither looks at the type byte, so the caller must choose the function that fits the
 * page.
 */
#include "oskel/tree_store/page_checksum.hpp"

#include <string>

#include "oskel/tree_store/page_format.hpp"
#include "oskel/tree_store/page_store/codec.hpp"
#include "oskel/tree_store/page_store/xxh3.hpp"

namespace oskel::tree_store {

namespace {

// A page too short for its header counts as 0 entries, which both callers report as corruption.
std::size_t count_of(Bytes bytes) { return bytes.size() < 4 ? 0 : (std::size_t{bytes[2]} | (std::size_t{bytes[3]} << 8)); }

}  // namespace

tl::expected<u128, StorageError> leaf_checksum(page_store::PageNumber page, Bytes bytes,
                                               std::optional<std::size_t> key_width,
                                               std::optional<std::size_t> value_width) {
  const std::string name = "Leaf page " + page.debug() + " corrupted. ";
  const std::size_t n = count_of(bytes);
  if (n == 0) return tl::unexpected(StorageError::corrupted(name + "Number of pairs is zero"));
  std::uint64_t used = 0;
  if (key_width && value_width) {
    used = 4 + n * (*key_width + *value_width);
  } else {
    // The end-offset entry that gives the used length.
    const std::size_t at = value_width ? 4 + 4 * (n - 1) : 4 + (key_width ? 0 : 4 * n) + 4 * (n - 1);
    const auto end = page_store::read_u32(bytes, at);
    if (!end) {
      return tl::unexpected(StorageError::corrupted(name + "Couldn't find offset for pair " + std::to_string(n - 1)));
    }
    // Offsets count from the page start, and fixed-width values follow the last key: an end of 26
    // with 3 values of 8 bytes gives 50.
    used = std::uint64_t{*end} + (value_width ? n * *value_width : 0);
  }
  if (used > bytes.size()) {
    return tl::unexpected(StorageError::corrupted(name + "Last offset " + std::to_string(used) +
                                                  " beyond end of data " + std::to_string(bytes.size())));
  }
  return page_store::hash128_with_seed(bytes.first(used), 0);
}

tl::expected<u128, StorageError> branch_checksum(page_store::PageNumber page, Bytes bytes,
                                                 std::optional<std::size_t> key_width) {
  const std::string name = "Branch page " + page.debug() + " corrupted. ";
  const std::size_t k = count_of(bytes);
  if (k == 0) return tl::unexpected(StorageError::corrupted(name + "Number of keys is zero"));
  std::uint64_t used = 0;
  if (key_width) {
    // For 2 keys of 8 bytes this is 32 + 2 * 32 = 96.
    used = 32 + k * (24 + *key_width);
  } else {
    const auto end = page_store::read_u32(bytes, 32 + 24 * k + 4 * (k - 1));
    if (!end) return tl::unexpected(StorageError::corrupted(name + "Can't find offset for key " + std::to_string(k - 1)));
    used = *end;
  }
  if (used > bytes.size()) {
    return tl::unexpected(StorageError::corrupted(name + "Last offset " + std::to_string(used) +
                                                  " beyond end of data " + std::to_string(bytes.size())));
  }
  // The hashed range includes the stored child checksums, so those must be final before this one
  // is computed.
  return page_store::hash128_with_seed(bytes.first(used), 0);
}

}  // namespace oskel::tree_store

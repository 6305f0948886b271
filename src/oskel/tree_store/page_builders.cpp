/*
 * Lays out leaf and branch pages byte by byte and decides when and where one page becomes two.
 * LeafBuilder and BranchBuilder gather views of keys, values and children and keep running byte
 * totals; should_split reads those totals, and build or build_split allocates pages of the
 * computed size. RawLeafBuilder and RawBranchBuilder then fill them strictly in order, because a
 * variable-width entry starts at the end offset stored for the one before it.
 */
#include "oskel/tree_store/page_builders.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "oskel/invariant.hpp"
#include "oskel/tree_store/page_format.hpp"
#include "oskel/tree_store/page_store/codec.hpp"

namespace oskel::tree_store {

using page_store::get_u32;
using page_store::put_u128;
using page_store::put_u32;
using page_store::put_u64;

StorageError damaged_page(PageNumber page, const std::string& what) {
  return StorageError::corrupted("Page " + page.debug() + " corrupted. " + what);
}

namespace {

std::uint32_t to_offset(std::size_t v) {
  // Checked before the cast, since a larger value would silently wrap and point into the wrong
  // part of the page.
  OSKEL_ASSERT_MSG(v <= 0xFFFFFFFFu, "assertion failed: offset fits in u32");
  return static_cast<std::uint32_t>(v);
}

// Stores the count in bytes 2 and 3, low byte first: 300 becomes 44 and 1.
void put_count(std::span<std::uint8_t> target, std::size_t n) {
  OSKEL_ASSERT_MSG(n <= MAX_PAGE_ENTRIES, "assertion failed: count fits in u16");
  target[2] = static_cast<std::uint8_t>(n);
  target[3] = static_cast<std::uint8_t>(n >> 8);
}

}  // namespace

// ---- RawLeafBuilder -----------------------------------------------------------

RawLeafBuilder::RawLeafBuilder(std::span<std::uint8_t> target, std::size_t num_pairs,
                               std::optional<std::size_t> key_width, std::optional<std::size_t> value_width,
                               std::size_t provisioned_key_bytes)
    : target_(target),
      num_pairs_(num_pairs),
      key_width_(key_width),
      value_width_(value_width),
      provisioned_key_bytes_(provisioned_key_bytes) {
  OSKEL_ASSERT(num_pairs > 0);
  // End-offset tables exist only for variable widths and push the keys back. With 3 pairs,
  // variable keys and 8-byte values, the key ends sit at 4, 8 and 12 and the keys start at 16.
  key_section_ = PAGE_HEADER_SIZE + (key_width ? 0 : OFFSET_SIZE * num_pairs) + (value_width ? 0 : OFFSET_SIZE * num_pairs);
  OSKEL_ASSERT(target.size() >= key_section_ + provisioned_key_bytes);
  target_[0] = LEAF;
  put_count(target_, num_pairs);
}

void RawLeafBuilder::append(Bytes key, Bytes value) {
  const std::size_t i = pairs_written_;
  OSKEL_ASSERT(i < num_pairs_);
  if (key_width_) OSKEL_ASSERT_EQ(key.size(), *key_width_);
  if (value_width_) OSKEL_ASSERT_EQ(value.size(), *value_width_);
  const std::size_t key_offset =
      i == 0 ? key_section_ : key_width_ ? key_section_ + i * *key_width_ : get_u32(target_.data() + 4 + 4 * (i - 1));
  const std::size_t value_array = PAGE_HEADER_SIZE + (key_width_ ? 0 : OFFSET_SIZE * num_pairs_);
  // Values begin after the whole provisioned key area, not after the keys written so far, which is
  // why the key total must be known up front. Keys starting at 16 with 10 provisioned bytes put
  // the first value at 26.
  const std::size_t values = key_section_ + provisioned_key_bytes_;
  const std::size_t value_offset = i == 0         ? values
                                   : value_width_ ? values + i * *value_width_
                                                  : get_u32(target_.data() + value_array + 4 * (i - 1));
  const std::size_t key_end = key_offset + key.size();
  if (!key_width_) put_u32(target_.data() + 4 + 4 * i, to_offset(key_end));
  // Tested before the copy, so an oversized key can't spill into the value area.
  OSKEL_ASSERT_MSG(key_end - key_section_ <= provisioned_key_bytes_,
                   "assertion failed: written_key_len <= self.provisioned_key_bytes");
  // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (!key.empty()) std::memcpy(target_.data() + key_offset, key.data(), key.size());
  const std::size_t value_end = value_offset + value.size();
  OSKEL_ASSERT(value_end <= target_.size());
  if (!value_width_) put_u32(target_.data() + value_array + 4 * i, to_offset(value_end));
  if (!value.empty()) std::memcpy(target_.data() + value_offset, value.data(), value.size());
  ++pairs_written_;
}

void RawLeafBuilder::finish() const {
  OSKEL_ASSERT_EQ(pairs_written_, num_pairs_);
  const std::size_t last_key_end = key_width_ ? key_section_ + num_pairs_ * *key_width_
                                              : get_u32(target_.data() + 4 + 4 * (num_pairs_ - 1));
  // Catches a key total that was set too large: append only rejects keys beyond the provision,
  // while a shortfall would leave a gap between keys and values.
  OSKEL_ASSERT_EQ(last_key_end, key_section_ + provisioned_key_bytes_);
}

// ---- RawBranchBuilder ---------------------------------------------------------

RawBranchBuilder::RawBranchBuilder(std::span<std::uint8_t> target, std::size_t num_keys,
                                   std::optional<std::size_t> key_width)
    : target_(target), num_keys_(num_keys), key_width_(key_width) {
  OSKEL_ASSERT_MSG(num_keys > 0, "assertion failed: num_keys > 0");
  // A branch with k keys has k + 1 children: 8 header bytes, then k + 1 checksums of 16 bytes and
  // k + 1 page numbers of 8, together 32 + 24 * k. For 2 keys the checksums start at 8, the page
  // numbers at 56 and the key area at 80.
  OSKEL_ASSERT(target.size() >= 32 + 24 * num_keys);
  target_[0] = BRANCH;
  put_count(target_, num_keys);
}

// Child 0 has no key beside it, so it is written on its own; finish counts keys only, so the
// caller must remember this call.
void RawBranchBuilder::write_first_page(PageNumber page, u128 checksum) {
  put_u128(target_.data() + 8, checksum);
  put_u64(target_.data() + 8 + 16 * (num_keys_ + 1), page.to_u64());
}

void RawBranchBuilder::write_nth_key(Bytes key, PageNumber page, u128 checksum, std::size_t n) {
  OSKEL_ASSERT_MSG(n < num_keys_, "assertion failed: n < self.num_keys");
  OSKEL_ASSERT_EQ(n, keys_written_);
  ++keys_written_;
  put_u128(target_.data() + 8 + 16 * (n + 1), checksum);
  put_u64(target_.data() + 8 + 16 * (num_keys_ + 1) + 8 * (n + 1), page.to_u64());
  const std::size_t keys_start = 32 + 24 * num_keys_ + (key_width_ ? 0 : OFFSET_SIZE * num_keys_);
  const std::size_t start = n == 0 ? keys_start
                            : key_width_ ? keys_start + n * *key_width_
                                         : get_u32(target_.data() + 32 + 24 * num_keys_ + 4 * (n - 1));
  const std::size_t end = start + key.size();
  OSKEL_ASSERT(end <= target_.size());
  if (!key_width_) put_u32(target_.data() + 32 + 24 * num_keys_ + 4 * n, to_offset(end));
  if (!key.empty()) std::memcpy(target_.data() + start, key.data(), key.size());
}

void RawBranchBuilder::finish() const { OSKEL_ASSERT_EQ(keys_written_, num_keys_); }

// ---- LeafBuilder --------------------------------------------------------------

LeafBuilder::LeafBuilder(TransactionalMemory& mem, AllocatedPages& allocated, std::size_t capacity,
                         std::optional<std::size_t> key_width, std::optional<std::size_t> value_width)
    : mem_(mem), allocated_(allocated), key_width_(key_width), value_width_(value_width) {
  pairs_.reserve(capacity);
}

void LeafBuilder::push(Bytes key, Bytes value) {
  pairs_.emplace_back(key, value);
  total_key_bytes_ += key.size();
  total_value_bytes_ += value.size();
}

// Goes through push, so the byte totals leave out the skipped pair. On an error the pairs before
// the damaged one stay in the builder.
tl::expected<void, StorageError> LeafBuilder::push_all_except(const LeafAccessor& leaf,
                                                              std::optional<std::size_t> except, PageNumber page) {
  for (std::size_t i = 0; i < leaf.num_pairs(); ++i) {
    if (except && *except == i) continue;
    const auto e = leaf.entry(i);
    if (!e) return tl::unexpected(damaged_page(page, "Pair " + std::to_string(i) + " lies outside the page"));
    push(e->first, e->second);
  }
  return {};
}

std::size_t LeafBuilder::required_bytes() const {
  return leaf_required_bytes(pairs_.size(), !key_width_, !value_width_, total_key_bytes_, total_value_bytes_);
}

bool LeafBuilder::should_split() const {
  // A lone pair can't be divided, so it gets a page as large as it needs, even beyond the normal
  // page size.
  if (pairs_.size() < 2) return false;
  return required_bytes() > mem_.get_page_size() || pairs_.size() > MAX_PAGE_ENTRIES;
}

// Writes the pairs from first up to but not including last. key_bytes has to be the exact key
// total of that range, as it places the values and finish checks it. Both callers hold the
// allocation mutex, which this method doesn't take itself.
tl::expected<PageMut, StorageError> LeafBuilder::write(std::size_t first, std::size_t last, std::size_t key_bytes,
                                                       std::size_t value_bytes) {
  const std::size_t n = last - first;
  auto page = mem_.allocate(leaf_required_bytes(n, !key_width_, !value_width_, key_bytes, value_bytes),
                            allocated_.policy);
  if (!page) return tl::unexpected(std::move(page.error()));
  RawLeafBuilder raw(page->memory_mut(), n, key_width_, value_width_, key_bytes);
  for (std::size_t i = first; i < last; ++i) raw.append(pairs_[i].first, pairs_[i].second);
  raw.finish();
  return std::move(*page);
}

tl::expected<PageMut, StorageError> LeafBuilder::build() {
  std::lock_guard lock(allocated_.mutex);
  return write(0, pairs_.size(), total_key_bytes_, total_value_bytes_);
}

tl::expected<SplitPages, StorageError> LeafBuilder::build_split() {
  const std::size_t n = pairs_.size();
  OSKEL_ASSERT(n >= 2);
  // Pairs go left until they hold at least half of the bytes, but one is always kept for the
  // right. Pairs of 10, 10, 100 and 10 bytes total 130; the sum passes 65 at the third pair, so d
  // is 3 and the right page gets one pair.
  const std::size_t half = (total_key_bytes_ + total_value_bytes_) / 2;
  std::size_t d = 0;
  std::size_t sum = 0;
  for (; d < n - 1;) {
    sum += pairs_[d].first.size() + pairs_[d].second.size();
    ++d;
    if (sum >= half) break;
  }
  // Keep both sides within the page's entry limit.
  d = std::clamp(d, n > MAX_PAGE_ENTRIES ? n - MAX_PAGE_ENTRIES : std::size_t{1}, std::min(MAX_PAGE_ENTRIES, n - 1));
  std::size_t left_keys = 0;
  std::size_t left_values = 0;
  for (std::size_t i = 0; i < d; ++i) {
    left_keys += pairs_[i].first.size();
    left_values += pairs_[i].second.size();
  }
  // Taken once for both halves, so no other holder of the mutex can allocate between them.
  std::lock_guard lock(allocated_.mutex);
  auto left = write(0, d, left_keys, left_values);
  if (!left) return tl::unexpected(std::move(left.error()));
  auto right = write(d, n, total_key_bytes_ - left_keys, total_value_bytes_ - left_values);
  if (!right) return tl::unexpected(std::move(right.error()));
  // The separator is the last key of the left page and also stays stored there. It is a view, so
  // the bytes it was pushed from must outlive its use.
  return SplitPages{std::move(*left), pairs_[d - 1].first, std::move(*right)};
}

// ---- BranchBuilder ------------------------------------------------------------

BranchBuilder::BranchBuilder(TransactionalMemory& mem, AllocatedPages& allocated, std::size_t child_capacity,
                             std::optional<std::size_t> key_width)
    : mem_(mem), allocated_(allocated), key_width_(key_width) {
  children_.reserve(child_capacity);
  keys_.reserve(child_capacity > 0 ? child_capacity - 1 : 0);
}

tl::expected<void, StorageError> BranchBuilder::push_all(const BranchAccessor& branch, PageNumber page) {
  for (std::size_t i = 0; i <= branch.num_keys(); ++i) {
    const auto child = branch.child_page(i);
    const auto checksum = branch.child_checksum(i);
    if (!child || !checksum) {
      return tl::unexpected(damaged_page(page, "Child " + std::to_string(i) + " lies outside the page"));
    }
    push_child(*child, *checksum);
  }
  for (std::size_t i = 0; i < branch.num_keys(); ++i) {
    const auto key = branch.key(i);
    if (!key) return tl::unexpected(damaged_page(page, "Key " + std::to_string(i) + " lies outside the page"));
    push_key(*key);
  }
  return {};
}

// Only the page number and checksum change; the keys and their byte total stay valid, so the size
// of the page is unaffected.
void BranchBuilder::replace_child(std::size_t i, PageNumber page, u128 checksum) {
  OSKEL_ASSERT(i < children_.size());
  children_[i] = {page, checksum};
}

bool BranchBuilder::should_split() const {
  // A split hands one key to the parent and needs at least one for each half, so 3 is the minimum.
  // Fewer keys stay in one page, however large.
  if (keys_.size() < 3) return false;
  return branch_required_bytes(keys_.size(), !key_width_, total_key_bytes_) > mem_.get_page_size() ||
         keys_.size() > MAX_PAGE_ENTRIES;
}

// Writes the keys from first_key up to but not including last_key with the children on both sides
// of them, so child last_key is included.
tl::expected<PageMut, StorageError> BranchBuilder::write(std::size_t first_key, std::size_t last_key,
                                                         std::size_t key_bytes) {
  const std::size_t k = last_key - first_key;
  auto page = mem_.allocate(branch_required_bytes(k, !key_width_, key_bytes), allocated_.policy);
  if (!page) return tl::unexpected(std::move(page.error()));
  RawBranchBuilder raw(page->memory_mut(), k, key_width_);
  raw.write_first_page(children_[first_key].first, children_[first_key].second);
  for (std::size_t j = 0; j < k; ++j) {
    const auto& child = children_[first_key + j + 1];
    raw.write_nth_key(keys_[first_key + j], child.first, child.second, j);
  }
  raw.finish();
  return std::move(*page);
}

tl::expected<PageMut, StorageError> BranchBuilder::build() {
  OSKEL_ASSERT_EQ(children_.size(), keys_.size() + 1);
  std::lock_guard lock(allocated_.mutex);
  return write(0, keys_.size(), total_key_bytes_);
}

tl::expected<SplitPages, StorageError> BranchBuilder::build_split() {
  std::lock_guard lock(allocated_.mutex);
  OSKEL_ASSERT_EQ(children_.size(), keys_.size() + 1);
  const std::size_t k = keys_.size();
  OSKEL_ASSERT_MSG(k >= 3, "assertion failed: self.keys.len() >= 3");
  // The middle key moves up and is stored in neither half. With 3 keys d is 1: the left page gets
  // key 0 with children 0 and 1, key 1 is handed back, and the right page gets key 2 with children
  // 2 and 3.
  const std::size_t d = k / 2;
  std::size_t left_bytes = 0;
  for (std::size_t i = 0; i < d; ++i) left_bytes += keys_[i].size();
  auto left = write(0, d, left_bytes);
  if (!left) return tl::unexpected(std::move(left.error()));
  auto right = write(d + 1, k, total_key_bytes_ - left_bytes - keys_[d].size());
  if (!right) return tl::unexpected(std::move(right.error()));
  return SplitPages{std::move(*left), keys_[d], std::move(*right)};
}

}  // namespace oskel::tree_store

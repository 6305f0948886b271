/*
 * Edits B-tree pages in place, directly on the bytes of a writable page handle. The leaf side
 * inserts, overwrites or removes one pair: it reads the old layout through a LeafAccessor,
 * corrects the stored end offsets, then slides the blocks between the offset arrays, keys and
 * values. The accessor reads the same bytes that are being changed, so positions are taken before
 * the first write. Callers ask sufficient_insert_inplace_space first, since insert asserts that
 * the pair fits instead of reporting it. The branch side replaces one child reference and moves
 * nothing.
 */
#include "oskel/tree_store/page_mutators.hpp"

#include <cstring>

#include "oskel/invariant.hpp"
#include "oskel/tree_store/leaf_accessor.hpp"
#include "oskel/tree_store/page_format.hpp"
#include "oskel/tree_store/page_store/codec.hpp"

namespace oskel::tree_store {

using page_store::get_u32;
using page_store::put_u32;

namespace {

// Shifts bytes [start, end) by a signed distance, with both source and target checked against the
// page. Source and target may overlap, which memmove allows. An empty range is accepted, so
// callers need no special case for the first or last pair.
void move_block(std::span<std::uint8_t> mem, std::size_t start, std::size_t end, std::int64_t by) {
  OSKEL_ASSERT(start <= end && end <= mem.size());
  const auto to = static_cast<std::int64_t>(start) + by;
  OSKEL_ASSERT(to >= 0 && static_cast<std::size_t>(to) + (end - start) <= mem.size());
  if (end > start) std::memmove(mem.data() + to, mem.data() + start, end - start);
}

// The count is a little-endian u16 at bytes 2 and 3: bytes 2 and 1 give 2 + 256 = 258.
std::size_t count_of(std::span<const std::uint8_t> mem) { return std::size_t{mem[2]} | (std::size_t{mem[3]} << 8); }

void store_count(std::span<std::uint8_t> mem, std::size_t n) {
  OSKEL_ASSERT_MSG(n <= MAX_PAGE_ENTRIES, "assertion failed: count fits in u16");
  mem[2] = static_cast<std::uint8_t>(n);
  mem[3] = static_cast<std::uint8_t>(n >> 8);
}

}  // namespace

LeafMutator::LeafMutator(page_store::PageMut& page, std::optional<std::size_t> key_width,
                         std::optional<std::size_t> value_width)
    : page_(page), key_width_(key_width), value_width_(value_width) {
  // Going through mem() asks for writable bytes at once, so the page handle must already be the
  // only holder of its buffer when the mutator is built.
  auto m = mem();
  OSKEL_ASSERT(!m.empty());
  OSKEL_ASSERT_EQ(m[0], LEAF);
}

std::span<std::uint8_t> LeafMutator::mem() { return page_.memory_mut(); }

// Tells callers whether insert can run on this page. A malformed page, or an overwrite of a pair
// that can't be located, gives false rather than an error.
bool LeafMutator::sufficient_insert_inplace_space(const page_store::PageImpl& page, std::size_t index, bool overwrite,
                                                  std::optional<std::size_t> key_width,
                                                  std::optional<std::size_t> value_width, Bytes key, Bytes value) {
  const auto bytes = page.memory();
  if (bytes.size() < PAGE_HEADER_SIZE) return false;
  const LeafAccessor leaf(bytes, key_width, value_width);
  const auto used = leaf.total_length();
  if (!used) return false;
  const auto remaining = static_cast<std::int64_t>(bytes.size()) - static_cast<std::int64_t>(*used);
  if (overwrite) {
    const auto r = leaf.entry_ranges(index);
    if (!r) return false;
    // Only growth has to fit in the free tail: replacing 10 bytes by 14 needs 4 spare bytes. The
    // arithmetic is signed because a shorter replacement gives a negative need, which fits even
    // when nothing remains.
    const auto old = static_cast<std::int64_t>(r->key_end - r->key_start + r->value_end - r->value_start);
    return static_cast<std::int64_t>(key.size() + value.size()) - old <= remaining;
  }
  if (leaf.num_pairs() >= MAX_PAGE_ENTRIES) return false;
  // On a page of order above 0 only an append passes; a new pair in front of an existing one is
  // refused even when there is room.
  if (page.get_page_number().page_order > 0 && index < leaf.num_pairs()) return false;
  // A new pair also adds one 4-byte end offset for each variable-width side, so up to 8 bytes
  // beyond the data.
  const std::size_t overhead = (key_width ? 0 : OFFSET_SIZE) + (value_width ? 0 : OFFSET_SIZE);
  return static_cast<std::int64_t>(key.size() + value.size() + overhead) <= remaining;
}

// Adds delta to the stored end of key i. Fixed-width keys have no offset array, so the call then
// does nothing, and insert and remove can call it without testing the width.
void LeafMutator::update_key_end(std::size_t i, std::int64_t delta) {
  if (key_width_) return;
  auto m = mem();
  const std::size_t at = 4 + 4 * i;
  OSKEL_ASSERT(at + 4 <= m.size());
  const std::int64_t v = static_cast<std::int64_t>(get_u32(m.data() + at)) + delta;
  OSKEL_ASSERT(v >= 0 && v <= 0xFFFFFFFFLL);
  put_u32(m.data() + at, static_cast<std::uint32_t>(v));
}

void LeafMutator::update_value_end(std::size_t i, std::int64_t delta) {
  if (value_width_) return;
  auto m = mem();
  // Value offsets follow the key offsets, so their place depends on the count in the header. With
  // 3 variable-width keys, the end of value 1 is at 4 + 12 + 4 = 20. This is why insert and remove
  // change the count only after their offset updates.
  const std::size_t at = 4 + (key_width_ ? 0 : 4 * count_of(m)) + 4 * i;
  OSKEL_ASSERT(at + 4 <= m.size());
  const std::int64_t v = static_cast<std::int64_t>(get_u32(m.data() + at)) + delta;
  OSKEL_ASSERT(v >= 0 && v <= 0xFFFFFFFFLL);
  put_u32(m.data() + at, static_cast<std::uint32_t>(v));
}

void LeafMutator::insert(std::size_t i, bool overwrite, Bytes key, Bytes value) {
  auto m = mem();
  const LeafAccessor leaf(m, key_width_, value_width_);
  const std::size_t n = leaf.num_pairs();
  const auto used = leaf.total_length();
  OSKEL_ASSERT(n >= 1 && used.has_value());
  const std::size_t L = *used;
  const auto kl = static_cast<std::int64_t>(key.size());
  const auto vl = static_cast<std::int64_t>(value.size());
  if (key_width_) OSKEL_ASSERT_EQ(key.size(), *key_width_);
  if (value_width_) OSKEL_ASSERT_EQ(value.size(), *value_width_);

  if (overwrite) {
    const auto r = leaf.entry_ranges(i);
    OSKEL_ASSERT(r.has_value());
    const auto old_key = static_cast<std::int64_t>(r->key_end - r->key_start);
    const auto old_value = static_cast<std::int64_t>(r->value_end - r->value_start);
    OSKEL_ASSERT(static_cast<std::int64_t>(L) + kl + vl - old_key - old_value <= static_cast<std::int64_t>(m.size()));
    // An overwrite leaves the stored key bytes alone. Ends from value i onward shift by the change
    // in length, and the values behind it move before the new one is copied, so a longer value
    // doesn't run over its neighbour.
    const std::int64_t delta = vl - old_value;
    for (std::size_t j = i; j < n; ++j) update_value_end(j, delta);
    store_count(m, n);
    move_block(m, r->value_end, L, delta);
    if (!value.empty()) std::memcpy(m.data() + r->value_start, value.data(), value.size());
    return;
  }

  OSKEL_ASSERT(i <= n);
  const std::int64_t kp = key_width_ ? 0 : 4;
  const std::int64_t vp = value_width_ ? 0 : 4;
  OSKEL_ASSERT(static_cast<std::int64_t>(L) + kl + vl + kp + vp <= static_cast<std::int64_t>(m.size()));
  // ks(i) and vs(i) of the old layout; ks(n) is the end of the last key, vs(n) the used length.
  const std::size_t ks = i < n ? *leaf.key_start(i) : *leaf.key_end(n - 1);
  // For an append both positions fall back to the end of the last key and the used length, so the
  // new pair lands behind the existing ones.
  const std::size_t vs = i < n ? *leaf.value_start(i) : L;

  // Pairs before i shift by the new offset slots, and their values also by the new key, because
  // all keys precede all values. Pairs from i on shift by the new key too, and their values by the
  // new value as well.
  for (std::size_t j = 0; j < i; ++j) {
    update_key_end(j, kp + vp);
    update_value_end(j, kp + vp + kl);
  }
  for (std::size_t j = i; j < n; ++j) {
    update_key_end(j, kp + vp + kl);
    update_value_end(j, kp + vp + kl + vl);
  }
  store_count(m, n + 1);

  const auto uk = static_cast<std::size_t>(kp);
  const auto uv = static_cast<std::size_t>(vp);
  // Blocks move from the back of the page to the front, so each lands on space already vacated.
  // With variable widths and one pair "b"/"1" (key at 12, value at 13), inserting "aa"/"xyz" at 0
  // moves the old value to 26, puts the new one at 23, moves the old key to 22 and puts the new
  // one at 20.
  move_block(m, vs, L, kp + vp + kl + vl);
  const std::size_t value_at = vs + uk + uv + key.size();
  OSKEL_ASSERT(value_at + value.size() <= 0xFFFFFFFFu);
  if (!value.empty()) std::memcpy(m.data() + value_at, value.data(), value.size());
  move_block(m, ks, vs, kp + vp + kl);
  if (!key.empty()) std::memcpy(m.data() + ks + uk + uv, key.data(), key.size());
  move_block(m, 4 + n * uk + i * uv, ks, kp + vp);
  if (vp != 0) put_u32(m.data() + 4 + (n + 1) * uk + 4 * i, static_cast<std::uint32_t>(value_at + value.size()));
  move_block(m, 4 + i * uk, 4 + n * uk + i * uv, kp);
  if (kp != 0) put_u32(m.data() + 4 + 4 * i, static_cast<std::uint32_t>(ks + uk + uv + key.size()));
}

void LeafMutator::remove(std::size_t i) {
  auto m = mem();
  const LeafAccessor leaf(m, key_width_, value_width_);
  const std::size_t n = leaf.num_pairs();
  OSKEL_ASSERT_MSG(i < n, "assertion failed: i < num_pairs");
  // The last pair can't be removed here; a caller has to deal with a leaf that would become empty.
  OSKEL_ASSERT_MSG(n > 1, "assertion failed: num_pairs > 1");
  const auto r = leaf.entry_ranges(i);
  const auto used = leaf.total_length();
  OSKEL_ASSERT(r.has_value() && used.has_value());
  const std::size_t L = *used;
  const std::int64_t kp = key_width_ ? 0 : 4;
  const std::int64_t vp = value_width_ ? 0 : 4;
  const auto kl = static_cast<std::int64_t>(r->key_end - r->key_start);
  const auto vl = static_cast<std::int64_t>(r->value_end - r->value_start);

  for (std::size_t j = 0; j < i; ++j) {
    update_key_end(j, -(kp + vp));
    update_value_end(j, -(kp + vp + kl));
  }
  for (std::size_t j = i + 1; j < n; ++j) {
    update_key_end(j, -(kp + vp + kl));
    update_value_end(j, -(kp + vp + kl + vl));
  }
  store_count(m, n - 1);

  const auto uk = static_cast<std::size_t>(kp);
  const auto uv = static_cast<std::size_t>(vp);
  // The page shrinks, so blocks move from front to back, the reverse of insert. Each move closes
  // one more gap: the key offset, the value offset, the key bytes and at last the value bytes.
  move_block(m, 4 + (i + 1) * uk, 4 + n * uk + i * uv, -kp);
  move_block(m, 4 + n * uk + (i + 1) * uv, r->key_start, -(kp + vp));
  move_block(m, r->key_end, r->value_start, -(kp + vp + kl));
  move_block(m, r->value_end, L, -(kp + vp + kl + vl));
}

BranchMutator::BranchMutator(page_store::PageMut& page) : page_(page) {
  const auto m = page_.memory();
  OSKEL_ASSERT(!m.empty());
  OSKEL_ASSERT_EQ(m[0], BRANCH);
}

void BranchMutator::write_child_page(std::size_t i, page_store::PageNumber child, u128 checksum) {
  auto m = page_.memory_mut();
  const std::size_t k = count_of(m);
  OSKEL_ASSERT(i <= k);
  // Checksums of all k + 1 children come before the page numbers. With k = 2, child 1 has its
  // checksum at 24 and its page number at 8 + 48 + 8 = 64.
  const std::size_t page_at = 8 + 16 * (k + 1) + 8 * i;
  OSKEL_ASSERT(page_at + 8 <= m.size());
  page_store::put_u128(m.data() + 8 + 16 * i, checksum);
  page_store::put_u64(m.data() + page_at, child.to_u64());
}

}  // namespace oskel::tree_store

/*
 * Turns savepoints into flat byte records and back, and ties an ephemeral savepoint's tracker hold
 * to the object's lifetime. The encoder appends fields in a fixed order and the decoder reads them
 * at fixed offsets, so a layout change has to be made in both. The version byte decides whether a
 * record stops after the data root or goes on with two more roots and the allocator states.
 * Decoding yields a non-ephemeral savepoint, so destroying it leaves the tracker alone.
 */
#include "oskel/tree_store/page_store/savepoint.hpp"

#include "oskel/invariant.hpp"
#include "oskel/tree_store/page_store/codec.hpp"
#include "oskel/tree_store/page_store/header.hpp"
#include "oskel/tree_store/page_store/page_manager.hpp"

namespace oskel::tree_store::page_store {
namespace {

// Version byte 1, two 8-byte ids and one 33-byte root slot: 1 + 8 + 8 + 33 = 50.
constexpr std::size_t V3_SIZE = 50;
// The version 3 prefix, two further root slots and two u32 counters: 50 + 33 + 33 + 4 + 4 = 124.
// The allocator states start at this offset.
constexpr std::size_t V2_FIXED_SIZE = 124;

// An absent root still takes its full 33 bytes, as a zero flag and zero filler, which keeps the
// fields after it at constant offsets.
void append_root(std::vector<std::uint8_t>& out, const std::optional<BtreeHeader>& root) {
  out.push_back(root ? 1 : 0);
  if (root) {
    const auto bytes = root->to_le_bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  } else {
    out.insert(out.end(), BtreeHeader::SERIALIZED_SIZE, 0);
  }
}

// The caller must already know that 33 bytes are readable from `at`; nothing is checked here. A
// flag above 1 is refused, and with flag 0 the 32 bytes after it are ignored. The outer result
// carries damage, while the inner optional says whether the tree has a root.
tl::expected<std::optional<BtreeHeader>, StorageError> read_root(std::span<const std::uint8_t> bytes,
                                                                 std::size_t at) {
  const std::uint8_t present = bytes[at];
  if (present > 1) return tl::unexpected(StorageError::corrupted("savepoint root flag " + std::to_string(present)));
  if (present == 0) return std::optional<BtreeHeader>();
  return std::optional<BtreeHeader>(BtreeHeader::from_le_bytes(bytes.data() + at + 1));
}

StorageError bad_savepoint(const std::string& what) { return StorageError::corrupted("savepoint record: " + what); }

}  // namespace

// The format version is taken from `mem` now and kept, so it later selects the stored form. The
// final `true` makes the destructor give the hold back to `tracker`.
Savepoint Savepoint::new_ephemeral(const TransactionalMemory& mem, std::shared_ptr<TransactionTracker> tracker,
                                   SavepointId id, TransactionId transaction_id, std::optional<BtreeHeader> data_root,
                                   std::optional<BtreeHeader> system_root, std::optional<BtreeHeader> freed_root,
                                   std::vector<std::vector<std::uint8_t>> regional_allocators) {
  return Savepoint(mem.get_version(), id, transaction_id, data_root, system_root, freed_root,
                   std::move(regional_allocators), std::move(tracker), true);
}

Savepoint::Savepoint(std::uint8_t version, SavepointId id, TransactionId transaction_id,
                     std::optional<BtreeHeader> data_root, std::optional<BtreeHeader> system_root,
                     std::optional<BtreeHeader> freed_root, std::vector<std::vector<std::uint8_t>> regional_allocators,
                     std::shared_ptr<TransactionTracker> tracker, bool ephemeral)
    : version_(version),
      id_(id),
      transaction_id_(transaction_id),
      data_root_(data_root),
      system_root_(system_root),
      freed_root_(freed_root),
      regional_allocators_(std::move(regional_allocators)),
      transaction_tracker_(std::move(tracker)),
      ephemeral_(ephemeral) {}

// Clearing the source's flag leaves the release to the new object alone. Without it, the duty to
// release would depend solely on the source's tracker pointer being emptied by the move.
Savepoint::Savepoint(Savepoint&& other) noexcept
    : version_(other.version_),
      id_(other.id_),
      transaction_id_(other.transaction_id_),
      data_root_(other.data_root_),
      system_root_(other.system_root_),
      freed_root_(other.freed_root_),
      regional_allocators_(std::move(other.regional_allocators_)),
      transaction_tracker_(std::move(other.transaction_tracker_)),
      ephemeral_(std::exchange(other.ephemeral_, false)) {}

Savepoint::~Savepoint() {
  // After `set_persistent`, or in a moved-from object, the flag is false and the hold stays with
  // the tracker.
  if (ephemeral_ && transaction_tracker_) transaction_tracker_->deallocate_savepoint(id_, transaction_id_);
}

SerializedSavepoint SerializedSavepoint::from_savepoint(const Savepoint& savepoint) {
  const std::uint8_t version = savepoint.version();
  OSKEL_ASSERT(version == FILE_FORMAT_VERSION2 || version == FILE_FORMAT_VERSION3);
  std::vector<std::uint8_t> out;
  out.push_back(version);
  append_u64(out, savepoint.id());
  append_u64(out, savepoint.transaction_id());
  append_root(out, savepoint.data_root());
  // The other two roots and the allocator states are not written for version 3, even if the
  // savepoint holds them.
  if (version == FILE_FORMAT_VERSION3) return SerializedSavepoint(std::move(out));

  append_root(out, savepoint.system_root());
  append_root(out, savepoint.freed_root());
  const auto& states = savepoint.regional_allocators();
  // The common length is read from the first state, so there must be one.
  OSKEL_ASSERT(!states.empty() && states.size() <= UINT32_MAX);
  const std::size_t len = states.front().size();
  OSKEL_ASSERT(len <= UINT32_MAX);
  append_u32(out, static_cast<std::uint32_t>(states.size()));
  append_u32(out, static_cast<std::uint32_t>(len));
  for (const auto& state : states) {
    // A single length is stored for all states, so one of a different size would shift those after
    // it on reading.
    OSKEL_ASSERT_EQ(state.size(), len);
    out.insert(out.end(), state.begin(), state.end());
  }
  return SerializedSavepoint(std::move(out));
}

tl::expected<Savepoint, StorageError> SerializedSavepoint::to_savepoint(
    std::shared_ptr<TransactionTracker> tracker) const {
  const std::span<const std::uint8_t> bytes = bytes_;
  // Fifty bytes is the minimum for both versions, so the version, ids and data root can be read
  // before the version is known.
  if (bytes.size() < V3_SIZE) return tl::unexpected(bad_savepoint("too short"));
  const std::uint8_t version = bytes[0];
  if (version != FILE_FORMAT_VERSION2 && version != FILE_FORMAT_VERSION3) {
    return tl::unexpected(bad_savepoint("version " + std::to_string(version)));
  }
  const SavepointId id = get_u64(bytes.data() + 1);
  const TransactionId transaction_id = get_u64(bytes.data() + 9);
  auto data_root = read_root(bytes, 17);
  if (!data_root) return tl::unexpected(data_root.error());
  if (version == FILE_FORMAT_VERSION3) {
    if (bytes.size() != V3_SIZE) return tl::unexpected(bad_savepoint("version 3 record is not 50 bytes"));
    return Savepoint(version, id, transaction_id, *data_root, std::nullopt, std::nullopt, {}, std::move(tracker),
                     false);
  }
  // Covers the reads up to offset 123 that follow. The root slots lie 33 bytes apart: 50, 83, and
  // then the counters at 116.
  if (bytes.size() < V2_FIXED_SIZE) return tl::unexpected(bad_savepoint("too short"));
  auto system_root = read_root(bytes, 50);
  if (!system_root) return tl::unexpected(system_root.error());
  auto freed_root = read_root(bytes, 83);
  if (!freed_root) return tl::unexpected(freed_root.error());
  // Both counters are widened to 64 bits before multiplying. The largest product, (2^32 - 1)^2,
  // plus 124 still fits, so a damaged record cannot wrap round to a matching length.
  const std::uint64_t count = get_u32(bytes.data() + 116);
  const std::uint64_t len = get_u32(bytes.data() + 120);
  // The length must match exactly: 3 states of 100 bytes need 124 + 300 = 424 bytes, and one byte
  // more or less is refused. This also keeps the copies below within the record.
  if (V2_FIXED_SIZE + count * len != bytes.size()) {
    return tl::unexpected(bad_savepoint("length does not match its allocator states"));
  }
  // Bound the count before reserving anything for it: with L = 0 the bytes
  // cannot vouch for it.
  if (len == 0 && count > MAX_REGIONS) return tl::unexpected(bad_savepoint("too many allocator states"));
  std::vector<std::vector<std::uint8_t>> states;
  states.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    // State `i` starts at 124 + i × L, so with L = 100 the third one (i = 2) covers bytes 324 to
    // 423.
    const auto first = bytes.begin() + static_cast<std::ptrdiff_t>(V2_FIXED_SIZE + i * len);
    states.emplace_back(first, first + static_cast<std::ptrdiff_t>(len));
  }
  return Savepoint(version, id, transaction_id, *data_root, *system_root, *freed_root, std::move(states),
                   std::move(tracker), false);
}

}  // namespace oskel::tree_store::page_store

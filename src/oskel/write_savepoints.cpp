// Savepoints of a write transaction: taking them, storing them in the file,
// finding, listing and deleting the stored ones.
//
// A savepoint pins, through a read registration in the tracker, the commit
// it captured, so no page that commit reaches is reused while the savepoint
// is valid. Stored savepoints live in "persistent_savepoints" under their id,
// and "next_savepoint_id" keeps the id after the newest one, so ids go on
// growing across reopens.
//
// Tracker bookkeeping of persistent savepoints:
//   created here   valid and pinned from creation on; a rollback forgets
//                  them again (their rows go with it)
//   deleted here   valid and pinned until the commit succeeds; an abort
//                  keeps them

#include <limits>

#include "oskel/invariant.hpp"
#include "oskel/system_types.hpp"
#include "oskel/write_transaction.hpp"

namespace oskel {

using tree_store::KeyRange;
using tree_store::page_store::FILE_FORMAT_VERSION3;

namespace {

//! The longest stored savepoint record, as for any stored value.
constexpr std::uint64_t MAX_RECORD_BYTES = 0xC0000000;

}  // namespace

void WriteTransaction::release_created_savepoints(State& s) {
  std::map<SavepointId, TransactionId> created;
  {
    std::lock_guard lock(s.savepoints_mutex);
    created.swap(s.created_persistent_savepoints);
    // Deletions die with the rollback; a savepoint created and deleted here
    // is released once, here.
    s.deleted_persistent_savepoints.clear();
  }
  // An id that a restore in this transaction made invalid is still pinned.
  for (const auto& [id, transaction] : created) s.tracker->deallocate_savepoint(id, transaction);
}

void WriteTransaction::release_deleted_savepoints(State& s) {
  std::vector<std::pair<SavepointId, TransactionId>> deleted;
  {
    std::lock_guard lock(s.savepoints_mutex);
    deleted.swap(s.deleted_persistent_savepoints);
    s.created_persistent_savepoints.clear();
  }
  for (const auto& [id, transaction] : deleted) s.tracker->deallocate_savepoint(id, transaction);
}

tl::expected<Savepoint, SavepointError> WriteTransaction::ephemeral_savepoint() { return take_ephemeral_savepoint(live()); }

tl::expected<Savepoint, SavepointError> WriteTransaction::take_ephemeral_savepoint(State& s) {
  if (s.scope->dirty) return tl::unexpected(SavepointError::invalid_savepoint());
  auto transaction = s.tracker->register_read_transaction(*s.mem);
  if (!transaction) return tl::unexpected(SavepointError(std::move(transaction.error())));
  const SavepointId id = s.tracker->allocate_savepoint(*transaction);
  std::optional<tree_store::BtreeHeader> system_root;
  std::optional<tree_store::BtreeHeader> freed_root;
  std::vector<std::vector<std::uint8_t>> allocators;
  if (s.mem->get_version() != FILE_FORMAT_VERSION3) {
    system_root = s.mem->get_system_root();
    freed_root = s.mem->get_freed_root();
    allocators = s.mem->get_raw_allocator_states();
  }
  // From here on the handle owns the registration.
  return Savepoint(tree_store::page_store::Savepoint::new_ephemeral(*s.mem, s.tracker, id, *transaction,
                                                                    s.mem->get_data_root(), system_root, freed_root,
                                                                    std::move(allocators)),
                   s.tracker);
}

tl::expected<SavepointId, SavepointError> WriteTransaction::persistent_savepoint() {
  State& s = live();
  if (s.durability != CommitDurability::Sync) return tl::unexpected(SavepointError::invalid_savepoint());
  auto savepoint = take_ephemeral_savepoint(s);
  if (!savepoint) return tl::unexpected(std::move(savepoint.error()));
  const SavepointId id = savepoint->id();

  // On an error the handle, still ephemeral, releases its registration.
  std::lock_guard system_lock(s.system_mutex);
  {
    auto next = s.system_tables->open_system_table(NEXT_SAVEPOINT_TABLE);
    if (!next) return tl::unexpected(SavepointError(std::move(next.error())));
    if (auto put = next->insert(Unit{}, StoredSavepointId{id + 1}); !put) {
      return tl::unexpected(SavepointError(std::move(put.error())));
    }
  }
  {
    auto table = s.system_tables->open_system_table(SAVEPOINT_TABLE);
    if (!table) return tl::unexpected(SavepointError(std::move(table.error())));
    const auto record = SerializedSavepoint::from_savepoint(savepoint->record());
    if (record.data().size() > MAX_RECORD_BYTES) {
      return tl::unexpected(SavepointError(StorageError::value_too_large(record.data().size())));
    }
    if (auto put = table->insert(StoredSavepointId{id}, record); !put) {
      return tl::unexpected(SavepointError(std::move(put.error())));
    }
  }
  savepoint->record().set_persistent();
  std::lock_guard lock(s.savepoints_mutex);
  s.created_persistent_savepoints.emplace(id, savepoint->transaction_id());
  return id;
}

tl::expected<Savepoint, SavepointError> WriteTransaction::get_persistent_savepoint(SavepointId id) {
  State& s = live();
  std::lock_guard system_lock(s.system_mutex);
  auto table = s.system_tables->open_system_table(SAVEPOINT_TABLE);
  if (!table) return tl::unexpected(SavepointError(std::move(table.error())));
  auto found = table->get(StoredSavepointId{id});
  if (!found) return tl::unexpected(SavepointError(std::move(found.error())));
  if (!*found) return tl::unexpected(SavepointError::invalid_savepoint());
  const auto bytes = (*found)->bytes();
  const SerializedSavepoint record(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  auto decoded = record.to_savepoint(s.tracker);
  if (!decoded) return tl::unexpected(SavepointError(std::move(decoded.error())));
  return Savepoint(std::move(*decoded), s.tracker);
}

tl::expected<std::vector<SavepointId>, StorageError> WriteTransaction::list_persistent_savepoints() {
  State& s = live();
  std::lock_guard system_lock(s.system_mutex);
  auto table = s.system_tables->open_system_table(SAVEPOINT_TABLE);
  if (!table) return tl::unexpected(std::move(table.error()));
  auto range = table->range(KeyRange::all());
  if (!range) return tl::unexpected(std::move(range.error()));
  std::vector<SavepointId> ids;
  while (auto item = range->next()) {
    if (!*item) return tl::unexpected(std::move(item->error()));
    auto key = Value<StoredSavepointId>::from_bytes((*item)->first.bytes());
    if (!key) return tl::unexpected(std::move(key.error()));
    ids.push_back(key->id);
  }
  return ids;
}

tl::expected<bool, SavepointError> WriteTransaction::delete_persistent_savepoint(SavepointId id) {
  State& s = live();
  if (s.durability != CommitDurability::Sync) return tl::unexpected(SavepointError::invalid_savepoint());
  std::lock_guard system_lock(s.system_mutex);
  return delete_persistent_savepoint_locked(s, id);
}

tl::expected<bool, SavepointError> WriteTransaction::delete_persistent_savepoint_locked(State& s, SavepointId id) {
  if (s.durability != CommitDurability::Sync) return tl::unexpected(SavepointError::invalid_savepoint());
  auto table = s.system_tables->open_system_table(SAVEPOINT_TABLE);
  if (!table) return tl::unexpected(SavepointError(std::move(table.error())));
  auto removed = table->remove(StoredSavepointId{id});
  if (!removed) return tl::unexpected(SavepointError(std::move(removed.error())));
  if (!*removed) return false;
  const auto bytes = (*removed)->bytes();
  const SerializedSavepoint record(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  auto decoded = record.to_savepoint(nullptr);
  if (!decoded) {
    // The row is gone but its savepoint's pages were never released: this
    // transaction may not commit.
    s.scope->record_failure(decoded.error());
    return tl::unexpected(SavepointError(std::move(decoded.error())));
  }
  std::lock_guard lock(s.savepoints_mutex);
  s.deleted_persistent_savepoints.emplace_back(id, decoded->transaction_id());
  return true;
}

tl::expected<std::optional<SavepointId>, StorageError> WriteTransaction::next_persistent_savepoint_id() {
  State& s = live();
  std::lock_guard system_lock(s.system_mutex);
  auto table = s.system_tables->open_system_table(NEXT_SAVEPOINT_TABLE);
  if (!table) return tl::unexpected(std::move(table.error()));
  auto found = table->get(Unit{});
  if (!found) return tl::unexpected(std::move(found.error()));
  if (!*found) return std::optional<SavepointId>();
  auto id = Value<StoredSavepointId>::from_bytes((*found)->bytes());
  if (!id) return tl::unexpected(std::move(id.error()));
  return std::optional<SavepointId>(id->id);
}

}  // namespace oskel

#pragma once

// What a write transaction needs to roll the database back to an earlier
// commit, and its stored form.
//
// Stored form (little-endian): version (1), id (8), transaction id (8),
// data root present (1) and root (32). Version 3 ends there, at 50 bytes.
// Version 2 goes on with the system root and the freed root (33 bytes each),
// the number of allocator states (u32), their common length L (u32) and the
// states, 124 + count × L bytes in all.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "oskel/error.hpp"
#include "oskel/ids.hpp"
#include "oskel/transaction_tracker.hpp"
#include "oskel/tree_store/btree_header.hpp"

namespace oskel::tree_store::page_store {

class TransactionalMemory;

//! An ephemeral savepoint holds a read registration in the tracker and gives
//! it back when destroyed; a persistent one (and every decoded record) does
//! not. Move-only, so the hold is released exactly once.
class Savepoint {
 public:
  [[nodiscard]] static Savepoint new_ephemeral(const TransactionalMemory& mem,
                                               std::shared_ptr<TransactionTracker> tracker, SavepointId id,
                                               TransactionId transaction_id, std::optional<BtreeHeader> data_root,
                                               std::optional<BtreeHeader> system_root,
                                               std::optional<BtreeHeader> freed_root,
                                               std::vector<std::vector<std::uint8_t>> regional_allocators);
  Savepoint(std::uint8_t version, SavepointId id, TransactionId transaction_id, std::optional<BtreeHeader> data_root,
            std::optional<BtreeHeader> system_root, std::optional<BtreeHeader> freed_root,
            std::vector<std::vector<std::uint8_t>> regional_allocators,
            std::shared_ptr<TransactionTracker> tracker, bool ephemeral);
  Savepoint(Savepoint&& other) noexcept;
  Savepoint& operator=(Savepoint&&) = delete;
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;
  ~Savepoint();

  [[nodiscard]] std::uint8_t version() const { return version_; }
  [[nodiscard]] SavepointId id() const { return id_; }
  [[nodiscard]] TransactionId transaction_id() const { return transaction_id_; }
  [[nodiscard]] const std::optional<BtreeHeader>& data_root() const { return data_root_; }
  [[nodiscard]] const std::optional<BtreeHeader>& system_root() const { return system_root_; }
  [[nodiscard]] const std::optional<BtreeHeader>& freed_root() const { return freed_root_; }
  [[nodiscard]] const std::vector<std::vector<std::uint8_t>>& regional_allocators() const {
    return regional_allocators_;
  }
  [[nodiscard]] bool ephemeral() const { return ephemeral_; }
  //! Once stored, the tracker's hold outlives this record.
  void set_persistent() { ephemeral_ = false; }

 private:
  std::uint8_t version_;
  SavepointId id_;
  TransactionId transaction_id_;
  std::optional<BtreeHeader> data_root_;
  std::optional<BtreeHeader> system_root_;
  std::optional<BtreeHeader> freed_root_;
  std::vector<std::vector<std::uint8_t>> regional_allocators_;
  std::shared_ptr<TransactionTracker> transaction_tracker_;
  bool ephemeral_;
};

//! The stored form of a persistent savepoint.
class SerializedSavepoint {
 public:
  [[nodiscard]] static SerializedSavepoint from_savepoint(const Savepoint& savepoint);
  explicit SerializedSavepoint(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

  //! Decodes a stored record; one that breaks the layout is a corrupted file.
  [[nodiscard]] tl::expected<Savepoint, StorageError> to_savepoint(
      std::shared_ptr<TransactionTracker> tracker) const;
  [[nodiscard]] std::span<const std::uint8_t> data() const { return bytes_; }
  [[nodiscard]] static std::string_view type_name() { return "oskel::SerializedSavepoint"; }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace oskel::tree_store::page_store

#pragma once

// The registry of live read transactions and savepoints, shared by the
// database and its transactions. Only what the page store's savepoint
// records use is here; the transaction layer builds on it.

#include <cstdint>
#include <map>
#include <mutex>
#include <set>

#include "oskel/ids.hpp"

namespace oskel {

class TransactionTracker {
 public:
  //! Registers one reader of `id`'s snapshot.
  void register_read_transaction(TransactionId id);
  SavepointId allocate_savepoint();
  //! Forgets the savepoint (no effect if unknown) and releases one read
  //! registration of `transaction`, which must exist.
  void deallocate_savepoint(SavepointId savepoint, TransactionId transaction);

  [[nodiscard]] bool is_valid_savepoint(SavepointId id) const;
  [[nodiscard]] std::uint64_t read_registrations(TransactionId id) const;

 private:
  mutable std::mutex mutex_;
  std::map<TransactionId, std::uint64_t> live_read_transactions_;  // guarded by mutex_
  std::set<SavepointId> valid_savepoints_;                          // guarded by mutex_
  SavepointId next_savepoint_id_ = 0;                               // guarded by mutex_
};

}  // namespace oskel

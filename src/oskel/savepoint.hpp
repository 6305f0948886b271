#pragma once

// A savepoint as callers hold it: one committed state of the database that a
// later write transaction can roll the user tables back to.
//
// An ephemeral savepoint lives as long as its handle: destroying the handle
// gives its read registration back to the tracker and the savepoint stops
// being valid. A persistent savepoint is stored in the file; its handles
// release nothing, and it stays valid (across reopens too) until a committed
// transaction deletes it.
//
// The handle remembers the tracker of the database it was taken in, so a
// savepoint of one database is never restored into another.

#include <cstdint>
#include <memory>
#include <utility>

#include "oskel/ids.hpp"
#include "oskel/transaction_tracker.hpp"
#include "oskel/tree_store/page_store/savepoint.hpp"

namespace oskel {

class Savepoint {
 public:
  Savepoint(tree_store::page_store::Savepoint record, const std::shared_ptr<TransactionTracker>& tracker)
      : record_(std::move(record)), tracker_(tracker.get()) {}
  Savepoint(Savepoint&&) noexcept = default;
  Savepoint& operator=(Savepoint&&) = delete;
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;
  ~Savepoint() = default;

  [[nodiscard]] SavepointId id() const { return record_.id(); }
  //! The commit the savepoint captured.
  [[nodiscard]] TransactionId transaction_id() const { return record_.transaction_id(); }
  //! The file format version when the savepoint was taken.
  [[nodiscard]] std::uint8_t version() const { return record_.version(); }
  [[nodiscard]] bool ephemeral() const { return record_.ephemeral(); }
  //! Whether the savepoint was taken in the database `tracker` belongs to.
  [[nodiscard]] bool belongs_to(const TransactionTracker& tracker) const { return tracker_ == &tracker; }

  [[nodiscard]] const tree_store::page_store::Savepoint& record() const { return record_; }
  [[nodiscard]] tree_store::page_store::Savepoint& record() { return record_; }

 private:
  tree_store::page_store::Savepoint record_;  // keeps the tracker alive
  const TransactionTracker* tracker_;         // identity only
};

}  // namespace oskel

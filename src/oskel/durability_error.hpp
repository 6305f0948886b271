#pragma once

// The refusal of `WriteTransaction::set_durability`: once a transaction has
// created or deleted a persistent savepoint, its commit must be a full
// durable one, so its durability can no longer be changed.

#include <cstdint>
#include <string>

namespace oskel {

class SetDurabilityError {
 public:
  enum class Kind : std::uint8_t { PersistentSavepointModified };

  static SetDurabilityError persistent_savepoint_modified() { return SetDurabilityError(); }

  [[nodiscard]] Kind kind() const { return Kind::PersistentSavepointModified; }
  [[nodiscard]] std::string to_string() const {
    return "Persistent savepoint created or deleted in this transaction. Durability cannot be changed.";
  }

 private:
  SetDurabilityError() = default;
};

}  // namespace oskel

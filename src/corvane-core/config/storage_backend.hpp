#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace corvane::core::config {

// Which store the configuration asks for: the in-memory store, the embedded
// storage engine, the family's storage service, or another backend by name.
// Only held and logged; what a caller does with it is the caller's choice.
// (Not the storage engine's byte-store interface of the same name.)
//
// Invariant: the name is empty unless the kind is Custom.
class StorageBackend {
 public:
  enum class Kind : std::uint8_t { Memory, Oskel, Brakka, Custom };

  StorageBackend() = default;
  // A backend without a name; `kind` must not be Custom.
  explicit StorageBackend(Kind kind);
  [[nodiscard]] static StorageBackend custom(std::string name);

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The custom backend's name; empty for the others.
  [[nodiscard]] const std::string& custom_name() const noexcept { return name_; }

  // Memory, Oskel, Brakka, or Custom followed by the quoted name in
  // parentheses.
  [[nodiscard]] std::string debug_string() const;

  friend bool operator==(const StorageBackend&, const StorageBackend&) = default;

 private:
  Kind kind_ = Kind::Memory;
  std::string name_;
};

std::ostream& operator<<(std::ostream& os, const StorageBackend& b);

}  // namespace corvane::core::config

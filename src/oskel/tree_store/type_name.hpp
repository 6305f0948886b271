#pragma once

// The stored name of a key or value type: a classification and a UTF-8 name.
// Stored form: one classification byte (1 internal, 2 user-defined), then the
// name's bytes.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "oskel/error.hpp"
#include "oskel/tree_store/tree_layout.hpp"

namespace oskel::tree_store {

//! Whether `bytes` are well-formed UTF-8 (shortest forms, no surrogates).
[[nodiscard]] bool valid_utf8(Bytes bytes);

class TypeName {
 public:
  enum class Classification : std::uint8_t { Internal = 1, UserDefined = 2 };

  static TypeName internal(std::string name) { return TypeName(Classification::Internal, std::move(name)); }
  static TypeName user_defined(std::string name) { return TypeName(Classification::UserDefined, std::move(name)); }

  [[nodiscard]] Classification classification() const { return classification_; }
  [[nodiscard]] const std::string& name() const { return name_; }

  [[nodiscard]] std::vector<std::uint8_t> to_bytes() const;
  //! An empty input, another classification byte or a name that is not UTF-8
  //! is a damaged record.
  [[nodiscard]] static tl::expected<TypeName, StorageError> from_bytes(Bytes bytes);

  friend bool operator==(const TypeName&, const TypeName&) = default;

 private:
  TypeName(Classification classification, std::string name)
      : classification_(classification), name_(std::move(name)) {}

  Classification classification_;
  std::string name_;
};

}  // namespace oskel::tree_store

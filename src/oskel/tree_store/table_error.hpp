#pragma once

// Errors of opening, creating, renaming and deleting tables.

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <utility>

#include "oskel/error.hpp"
#include "oskel/tree_store/type_name.hpp"

namespace oskel::tree_store {

class TableError {
 public:
  enum class Kind : std::uint8_t {
    TableTypeMismatch,
    TableIsMultimap,
    TableIsNotMultimap,
    TypeDefinitionChanged,
    TableDoesNotExist,
    TableExists,
    TableAlreadyOpen,
    Storage,
  };

  // NOLINTNEXTLINE(google-explicit-constructor): a storage error converts the way the layers pass it up.
  TableError(StorageError error) : kind_(Kind::Storage), storage_(std::move(error)) {}

  static TableError storage(StorageError error) { return TableError(Kind::Storage, std::move(error)); }
  //! `opened_at` is where the table that is still open was opened.
  static TableError table_already_open(std::string table, std::source_location opened_at) {
    TableError e = named(Kind::TableAlreadyOpen, std::move(table));
    e.opened_at_ = opened_at;
    return e;
  }
  static TableError table_does_not_exist(std::string table) { return named(Kind::TableDoesNotExist, std::move(table)); }
  static TableError table_exists(std::string table) { return named(Kind::TableExists, std::move(table)); }
  static TableError table_is_multimap(std::string table) { return named(Kind::TableIsMultimap, std::move(table)); }
  static TableError table_is_not_multimap(std::string table) {
    return named(Kind::TableIsNotMultimap, std::move(table));
  }
  static TableError table_type_mismatch(std::string table, TypeName key, TypeName value) {
    TableError e = named(Kind::TableTypeMismatch, std::move(table));
    e.key_ = std::move(key);
    e.value_ = std::move(value);
    return e;
  }
  static TableError type_definition_changed(TypeName name, std::size_t alignment, std::optional<std::size_t> width) {
    TableError e(Kind::TypeDefinitionChanged, StorageError::previous_io());
    e.key_ = std::move(name);
    e.alignment_ = alignment;
    e.width_ = width;
    return e;
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::string& table() const { return table_; }
  //! The key type of a type mismatch, or the type of a changed definition.
  [[nodiscard]] const std::optional<TypeName>& key() const { return key_; }
  [[nodiscard]] const std::optional<TypeName>& value() const { return value_; }
  [[nodiscard]] std::size_t alignment() const { return alignment_; }
  [[nodiscard]] std::optional<std::size_t> width() const { return width_; }
  //! Where the table of a `TableAlreadyOpen` error was first opened.
  [[nodiscard]] const std::source_location& opened_at() const { return opened_at_; }
  //! The storage error of a `Storage` error.
  [[nodiscard]] const StorageError& storage_error() const { return storage_; }
  [[nodiscard]] std::string to_string() const;

  //! `Storage` gives its storage error; every other kind a Corrupted error
  //! whose text is "<message>: <this error's text>".
  [[nodiscard]] StorageError into_storage_error_or_corrupted(const std::string& message) const;

 private:
  TableError(Kind kind, StorageError storage) : kind_(kind), storage_(std::move(storage)) {}
  static TableError named(Kind kind, std::string table) {
    TableError e(kind, StorageError::previous_io());
    e.table_ = std::move(table);
    return e;
  }

  Kind kind_;
  StorageError storage_;
  std::string table_;
  std::optional<TypeName> key_;
  std::optional<TypeName> value_;
  std::size_t alignment_ = 0;
  std::optional<std::size_t> width_;
  std::source_location opened_at_;
};

}  // namespace oskel::tree_store

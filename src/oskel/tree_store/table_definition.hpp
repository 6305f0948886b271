#pragma once

// The stored definition of one table: its kind, the root header of its tree,
// its length and the key and value types it was created with.
//
// Stored form, integers little-endian:
//   0   u8    kind: 3 normal, 4 multimap
//   1   u64   table length
//   9   u8    root present (non-zero on reading)
//   10  32    root header (zero when absent, ignored on reading)
//   42  u8    fixed key width present, 43 u32 the width (0 when absent)
//   47  u8    fixed value width present, 48 u32 the width (0 when absent)
//   52  u32   key alignment
//   56  u32   value alignment
//   60  u32   L, length of the stored key type name
//   64  L     stored key type name
//   64+L      stored value type name, to the end of the record

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "oskel/error.hpp"
#include "oskel/tree_store/btree_header.hpp"
#include "oskel/tree_store/multimap_walks.hpp"
#include "oskel/tree_store/page_store/page_manager.hpp"
#include "oskel/tree_store/table_error.hpp"
#include "oskel/tree_store/tree_layout.hpp"
#include "oskel/tree_store/tree_walks.hpp"
#include "oskel/tree_store/write_bookkeeping.hpp"
#include "oskel/tree_store/type_name.hpp"

namespace oskel::tree_store {

enum class TableType : std::uint8_t { Normal, Multimap };

//! 3 is normal and 4 multimap; any other byte is a damaged record.
[[nodiscard]] tl::expected<TableType, StorageError> table_type_from_byte(std::uint8_t byte);

class InternalTableDefinition {
 public:
  InternalTableDefinition(TableType kind, std::optional<BtreeHeader> root, std::uint64_t length,
                          std::optional<std::size_t> fixed_key_width, std::optional<std::size_t> fixed_value_width,
                          std::size_t key_alignment, std::size_t value_alignment, TypeName key_type,
                          TypeName value_type)
      : kind_(kind),
        root_(root),
        length_(length),
        fixed_key_width_(fixed_key_width),
        fixed_value_width_(fixed_value_width),
        key_alignment_(key_alignment),
        value_alignment_(value_alignment),
        key_type_(std::move(key_type)),
        value_type_(std::move(value_type)) {}

  //! A definition for key type K and value type V (both alignments 1).
  template <class K, class V>
  [[nodiscard]] static InternalTableDefinition create(TableType kind, std::optional<BtreeHeader> root,
                                                      std::uint64_t length) {
    return InternalTableDefinition(kind, root, length, K::fixed_width(), V::fixed_width(), 1, 1, K::type_name(),
                                   V::type_name());
  }

  //! The checks that need no key or value type: the kind, then the two
  //! alignments. A failed check changes nothing.
  [[nodiscard]] tl::expected<void, TableError> check_match_untyped(TableType requested,
                                                                   const std::string& table) const;
  //! All checks against a requested key and value type, given by their names
  //! and fixed widths.
  [[nodiscard]] tl::expected<void, TableError> check_match(TableType requested, const std::string& table,
                                                           const TypeName& key_type,
                                                           std::optional<std::size_t> key_width,
                                                           const TypeName& value_type,
                                                           std::optional<std::size_t> value_width) const;
  template <class K, class V>
  [[nodiscard]] tl::expected<void, TableError> check_match(TableType requested, const std::string& table) const {
    return check_match(requested, table, K::type_name(), K::fixed_width(), V::type_name(), V::fixed_width());
  }

  [[nodiscard]] TableType kind() const { return kind_; }
  [[nodiscard]] std::optional<BtreeHeader> root() const { return root_; }
  [[nodiscard]] std::uint64_t length() const { return length_; }
  [[nodiscard]] std::optional<std::size_t> fixed_key_width() const { return fixed_key_width_; }
  [[nodiscard]] std::optional<std::size_t> fixed_value_width() const { return fixed_value_width_; }
  [[nodiscard]] std::size_t key_alignment() const { return key_alignment_; }
  [[nodiscard]] std::size_t value_alignment() const { return value_alignment_; }
  [[nodiscard]] TypeName private_key_type() const { return key_type_; }
  [[nodiscard]] TypeName private_value_type() const { return value_type_; }

  void set_root(std::optional<BtreeHeader> root) { root_ = root; }
  void set_length(std::uint64_t length) { length_ = length; }

  //! Every page of the table's tree in pre-order with its path, value
  //! subtrees of a multimap table included (through `multimap`, which a
  //! multimap table with a root needs). Without a root nothing is visited.
  [[nodiscard]] tl::expected<void, StorageError> visit_all_pages(page_store::TransactionalMemory& mem,
                                                                 const PageVisitor& visitor,
                                                                 const MultimapTreeWalks* multimap = nullptr) const;

  struct Relocated {
    bool changed = false;
    std::optional<BtreeHeader> root;  //!< the new root when changed
  };
  //! Moves the pages of the table's tree that `map` names (value subtrees
  //! first for a multimap table). When the root changed the definition holds
  //! the new one; the length never changes. After an error the definition
  //! keeps its old root.
  [[nodiscard]] tl::expected<Relocated, StorageError> relocate_tree(page_store::TransactionalMemory& mem,
                                                                    FreedPages& freed, const RelocationMap& map,
                                                                    const MultimapTreeWalks* multimap = nullptr);

  //! Stored form. A width, alignment or key type-name length that does not
  //! fit in 32 bits is a fatal error.
  [[nodiscard]] std::vector<std::uint8_t> as_bytes() const;
  //! A record too short for its fields, an unknown kind byte or a damaged
  //! type name is Corrupted.
  [[nodiscard]] static tl::expected<InternalTableDefinition, StorageError> from_bytes(Bytes bytes);
  [[nodiscard]] static TypeName type_name() { return TypeName::internal("oskel::InternalTableDefinition"); }
  [[nodiscard]] static std::optional<std::size_t> fixed_width() { return std::nullopt; }

  friend bool operator==(const InternalTableDefinition&, const InternalTableDefinition&) = default;

 private:
  TableType kind_;
  std::optional<BtreeHeader> root_;
  std::uint64_t length_;
  std::optional<std::size_t> fixed_key_width_;
  std::optional<std::size_t> fixed_value_width_;
  std::size_t key_alignment_;
  std::size_t value_alignment_;
  TypeName key_type_;
  TypeName value_type_;
};

}  // namespace oskel::tree_store

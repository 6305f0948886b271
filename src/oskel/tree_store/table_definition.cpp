/*
 * Encodes and decodes the stored definition of a table, compares it with the types a caller asks
 * for, and runs whole-tree walks over the table's pages. The encoder and decoder share one fixed
 * 64-byte prefix followed by two type names, so they must change together. Decoding checks that
 * the record is well formed, while whether it suits the caller is left to the match checks. The
 * walks go to the plain tree code for a normal table and need the multimap helper when a multimap
 * table has a root.
 */
#include "oskel/tree_store/table_definition.hpp"

#include <limits>

#include "oskel/invariant.hpp"
#include "oskel/tree_store/page_store/codec.hpp"

namespace oskel::tree_store {

namespace {

// End of the fixed prefix: the last field, the key name length, takes bytes 60 to 63. It is also
// the smallest record the decoder accepts for reading its fields.
constexpr std::size_t NAMES_AT = 64;

// Sizes are held as `size_t` but stored in four bytes; stopping here prevents a silently truncated
// width or length from reaching a record.
std::uint32_t as_u32(std::size_t v) {
  OSKEL_ASSERT(v <= std::numeric_limits<std::uint32_t>::max());
  return static_cast<std::uint32_t>(v);
}

void push_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

StorageError damaged(const std::string& what) { return StorageError::corrupted("Damaged table definition: " + what); }

}  // namespace

// Bytes 1 and 2 fail like unknown ones, but with a message of their own that tells an older record
// from a meaningless byte.
tl::expected<TableType, StorageError> table_type_from_byte(std::uint8_t byte) {
  if (byte == 3) return TableType::Normal;
  if (byte == 4) return TableType::Multimap;
  if (byte == 1 || byte == 2) return tl::unexpected(damaged("record of an older form"));
  return tl::unexpected(damaged("unknown table kind " + std::to_string(byte)));
}

tl::expected<void, TableError> InternalTableDefinition::check_match_untyped(TableType requested,
                                                                            const std::string& table) const {
  if (requested == TableType::Normal && kind_ == TableType::Multimap) {
    return tl::unexpected(TableError::table_is_multimap(table));
  }
  if (requested == TableType::Multimap && kind_ == TableType::Normal) {
    return tl::unexpected(TableError::table_is_not_multimap(table));
  }
  // Decoding lets any alignment through, so this is where a stored alignment other than 1 is
  // turned down. The error reports the stored type, alignment and width.
  if (key_alignment_ != 1) {
    return tl::unexpected(TableError::type_definition_changed(key_type_, key_alignment_, fixed_key_width_));
  }
  if (value_alignment_ != 1) {
    return tl::unexpected(TableError::type_definition_changed(value_type_, value_alignment_, fixed_value_width_));
  }
  return {};
}

tl::expected<void, TableError> InternalTableDefinition::check_match(TableType requested, const std::string& table,
                                                                    const TypeName& key_type,
                                                                    std::optional<std::size_t> key_width,
                                                                    const TypeName& value_type,
                                                                    std::optional<std::size_t> value_width) const {
  // Kind and alignment come first, so asking for a normal table where a multimap is stored reports
  // the kind even if the types differ too.
  if (auto untyped = check_match_untyped(requested, table); !untyped) return untyped;
  if (key_type_ != key_type || value_type_ != value_type) {
    return tl::unexpected(TableError::table_type_mismatch(table, key_type_, value_type_));
  }
  // The names are equal by now, so a difference here means the same type name with another width.
  // The optionals are compared whole: a stored width of 8 fails against 16 and also against a
  // variable-width type.
  if (fixed_key_width_ != key_width) {
    return tl::unexpected(TableError::type_definition_changed(key_type, key_alignment_, fixed_key_width_));
  }
  if (fixed_value_width_ != value_width) {
    return tl::unexpected(TableError::type_definition_changed(value_type, value_alignment_, fixed_value_width_));
  }
  return {};
}

std::vector<std::uint8_t> InternalTableDefinition::as_bytes() const {
  const std::vector<std::uint8_t> key_name = key_type_.to_bytes();
  const std::vector<std::uint8_t> value_name = value_type_.to_bytes();
  std::vector<std::uint8_t> out;
  out.reserve(NAMES_AT + key_name.size() + value_name.size());
  out.push_back(kind_ == TableType::Normal ? 3 : 4);
  // Least significant byte first: a length of 258 is written as 2, 1 and six zeros.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(length_ >> (8 * i)));
  out.push_back(root_ ? 1 : 0);
  if (root_) {
    const auto header = root_->to_le_bytes();
    out.insert(out.end(), header.begin(), header.end());
  } else {
    // Filler for a missing root keeps the key width flag at offset 42.
    out.insert(out.end(), BtreeHeader::SERIALIZED_SIZE, 0);
  }
  // The flag separates a variable width from a fixed width of 0, since both store 0 in the four
  // bytes that follow.
  out.push_back(fixed_key_width_ ? 1 : 0);
  push_u32(out, fixed_key_width_ ? as_u32(*fixed_key_width_) : 0);
  out.push_back(fixed_value_width_ ? 1 : 0);
  push_u32(out, fixed_value_width_ ? as_u32(*fixed_value_width_) : 0);
  push_u32(out, as_u32(key_alignment_));
  push_u32(out, as_u32(value_alignment_));
  // The key name's length alone is stored. The value name takes whatever remains, so nothing can
  // be appended after it without changing how the decoder finds its end.
  push_u32(out, as_u32(key_name.size()));
  out.insert(out.end(), key_name.begin(), key_name.end());
  out.insert(out.end(), value_name.begin(), value_name.end());
  return out;
}

tl::expected<InternalTableDefinition, StorageError> InternalTableDefinition::from_bytes(Bytes bytes) {
  // This one check covers the reads at constant offsets below, the last of which ends at byte 63.
  if (bytes.size() < NAMES_AT) {
    return tl::unexpected(damaged("record of " + std::to_string(bytes.size()) + " bytes is too short"));
  }
  auto kind = table_type_from_byte(bytes[0]);
  if (!kind) return tl::unexpected(std::move(kind.error()));
  const std::uint8_t* p = bytes.data();
  const std::uint64_t length = page_store::get_u64(p + 1);
  std::optional<BtreeHeader> root;
  if (p[9] != 0) root = BtreeHeader::from_le_bytes(p + 10);
  std::optional<std::size_t> key_width;
  if (p[42] != 0) key_width = page_store::get_u32(p + 43);
  std::optional<std::size_t> value_width;
  if (p[47] != 0) value_width = page_store::get_u32(p + 48);
  const std::size_t key_alignment = page_store::get_u32(p + 52);
  const std::size_t value_alignment = page_store::get_u32(p + 56);
  const std::size_t key_name_length = page_store::get_u32(p + 60);
  // The subtraction cannot wrap because the size is at least 64 here. In an 80-byte record 16
  // bytes are left for names, so a key name length of 17 is refused, while 16 passes and leaves an
  // empty value name for `TypeName::from_bytes` to judge.
  if (key_name_length > bytes.size() - NAMES_AT) {
    return tl::unexpected(damaged("key type name of " + std::to_string(key_name_length) + " bytes overruns the record"));
  }
  auto key_type = TypeName::from_bytes(bytes.subspan(NAMES_AT, key_name_length));
  if (!key_type) return tl::unexpected(damaged("key type: " + key_type.error().corrupted_text()));
  auto value_type = TypeName::from_bytes(bytes.subspan(NAMES_AT + key_name_length));
  if (!value_type) return tl::unexpected(damaged("value type: " + value_type.error().corrupted_text()));
  return InternalTableDefinition(*kind, root, length, key_width, value_width, key_alignment, value_alignment,
                                 std::move(*key_type), std::move(*value_type));
}

tl::expected<void, StorageError> InternalTableDefinition::visit_all_pages(page_store::TransactionalMemory& mem,
                                                                           const PageVisitor& visitor,
                                                                           const MultimapTreeWalks* multimap) const {
  // Returning before the helper is looked at lets an empty multimap table be walked without one.
  if (!root_) return {};
  if (kind_ == TableType::Normal) {
    return tree_store::UntypedBtree(root_, mem, fixed_key_width_, fixed_value_width_).visit_all_pages(visitor);
  }
  if (multimap == nullptr) return tl::unexpected(no_multimap_walks());
  return multimap->visit_all_pages(root_, mem, fixed_key_width_, fixed_value_width_, visitor);
}

tl::expected<InternalTableDefinition::Relocated, StorageError> InternalTableDefinition::relocate_tree(
    page_store::TransactionalMemory& mem, FreedPages& freed, const RelocationMap& map,
    const MultimapTreeWalks* multimap) {
  // Kept apart from the working root, so the comparison at the end covers both stages of the move.
  const std::optional<BtreeHeader> old_root = root_;
  std::optional<BtreeHeader> relocated = old_root;
  if (kind_ == TableType::Multimap && old_root) {
    if (multimap == nullptr) return tl::unexpected(no_multimap_walks());
    // The value subtrees go first because the outer tree refers to them. The root returned here is
    // the one the outer relocation starts from.
    auto outer = multimap->relocate_subtrees(*old_root, fixed_key_width_, fixed_value_width_, mem, freed, map);
    if (!outer) return tl::unexpected(std::move(outer.error()));
    relocated = *outer;
  }
  // The outer tree's values are collections of variable width.
  const std::optional<std::size_t> key_width = fixed_key_width_;
  UntypedBtreeMut view(relocated, mem, &freed, key_width, std::nullopt);
  auto moved = view.relocate(map);
  if (!moved) return tl::unexpected(std::move(moved.error()));
  const std::optional<BtreeHeader> new_root = view.get_root();
  // Compared with the root from before either stage, so a multimap table whose subtrees alone
  // moved still counts as changed if that altered its root.
  if (new_root == old_root) return Relocated{};
  // Assigned after the last step that can fail, so the earlier error returns leave the member
  // untouched.
  root_ = new_root;
  return Relocated{true, new_root};
}

}  // namespace oskel::tree_store

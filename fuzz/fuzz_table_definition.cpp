// Reads arbitrary bytes as a stored table definition. A record is either
// refused as Corrupted or reads back equal from its own stored form, and the
// match checks answer a value for it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "oskel/tree_store/table_definition.hpp"

using namespace oskel::tree_store;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto def = InternalTableDefinition::from_bytes(std::span<const std::uint8_t>(data, size));
  if (!def) {
    if (def.error().kind() != oskel::StorageError::Kind::Corrupted) std::abort();
    return 0;
  }
  const auto bytes = def->as_bytes();
  auto again = InternalTableDefinition::from_bytes(bytes);
  if (!again || !(*again == *def) || again->as_bytes() != bytes) std::abort();
  static_cast<void>(def->check_match_untyped(TableType::Normal, "t"));
  static_cast<void>(def->check_match(TableType::Multimap, "t", TypeName::internal("&[u8]"), std::nullopt,
                                     TypeName::internal("u64"), 8));
  return 0;
}

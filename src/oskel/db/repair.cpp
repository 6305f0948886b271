#include "oskel/db/repair.hpp"

namespace oskel::db {

namespace {
StorageError not_built() { return StorageError::corrupted("Repair is not available yet"); }
}  // namespace

tl::expected<RepairRoots, DatabaseError> do_repair(const MemoryRef&, const Builder::RepairCallback&,
                                                   const MultimapWalksRef&) {
  return tl::unexpected(DatabaseError(not_built()));
}

tl::expected<bool, StorageError> verify_primary_checksums(const MemoryRef&, const MultimapWalksRef&) {
  return tl::unexpected(not_built());
}

tl::expected<void, StorageError> mark_tables_recursive(const tree_store::BtreeHeader&, const MemoryRef&,
                                                       const MultimapWalksRef&) {
  return tl::unexpected(not_built());
}

tl::expected<void, StorageError> mark_freed_tree_v2(const std::optional<tree_store::BtreeHeader>&,
                                                    const std::string&, const MemoryRef&) {
  return tl::unexpected(not_built());
}

tl::expected<std::optional<tree_store::BtreeMut>, StorageError> get_allocator_state_table(const MemoryRef&) {
  return tl::unexpected(not_built());
}

}  // namespace oskel::db

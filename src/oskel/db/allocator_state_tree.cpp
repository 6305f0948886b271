/*
 * Adapts a borrowed B-tree to the allocator-state interface: typed keys are encoded on the way in
 * and decoded on the way out, while values pass through as raw bytes. Tree errors are handed to
 * the caller unchanged.
 */
#include "oskel/db/allocator_state_tree.hpp"

#include "oskel/system_types.hpp"

namespace oskel::db {

using KeyCodec = Value<AllocatorStateKey>;

tree_store::TreeLayout allocator_state_layout() { return layout_of<AllocatorStateKey, Bytes>(); }

tl::expected<void, StorageError> AllocatorStateTree::insert(const AllocatorStateKey& key,
                                                            std::span<const std::uint8_t> value) {
  const auto k = KeyCodec::as_bytes(key);
  auto r = tree_.insert(k, value);
  // What the tree answers on success is dropped; callers learn only whether the insert failed.
  if (!r) return tl::unexpected(std::move(r.error()));
  return {};
}

tl::expected<void, StorageError> AllocatorStateTree::insert_inplace(const AllocatorStateKey& key,
                                                                    std::span<const std::uint8_t> value) {
  const auto k = KeyCodec::as_bytes(key);
  return tree_.insert_inplace(k, value);
}

tl::expected<std::optional<std::vector<std::uint8_t>>, StorageError> AllocatorStateTree::get(
    const AllocatorStateKey& key) {
  const auto k = KeyCodec::as_bytes(key);
  auto guard = tree_.get(k);
  if (!guard) return tl::unexpected(std::move(guard.error()));
  // An absent key is a success with an empty optional, not an error.
  if (!*guard) return std::optional<std::vector<std::uint8_t>>();
  const auto bytes = (*guard)->bytes();
  // The bytes are copied out because the guard that gives access to them ends with this function.
  return std::optional(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

tl::expected<void, StorageError> AllocatorStateTree::range(const AllocatorStateKey& first,
                                                           const AllocatorStateKey& last, const Visitor& visit) {
  const auto lower = KeyCodec::as_bytes(first);
  const auto upper = KeyCodec::as_bytes(last);
  auto iter = tree_.range(tree_store::KeyRange::between(lower, upper, true));
  if (!iter) return tl::unexpected(std::move(iter.error()));
  while (auto item = iter->next()) {
    if (!*item) return tl::unexpected(std::move(item->error()));
    auto key = KeyCodec::from_bytes((*item)->key_bytes());
    if (!key) return tl::unexpected(std::move(key.error()));
    // An error from the visitor ends the walk at once and becomes the result; entries visited
    // earlier are not undone.
    if (auto r = visit(*key, (*item)->value_bytes()); !r) return r;
  }
  return {};
}

}  // namespace oskel::db

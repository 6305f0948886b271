/*
 * Keeps each key's set of values either as an inline image in the outer tree or as a value subtree
 * that the outer entry names, and moves a set between the two forms as it grows and shrinks. A
 * change looks the key up, parses the stored collection, builds the new form and writes it back
 * through the outer tree; the value count follows only after that write. Guards on the old bytes
 * are dropped once nothing needs them and before the tree is changed. Reading takes the same
 * lookup and then walks either form through one iterator.
 */
#include "oskel/multimap_table.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "oskel/tree_store/btree_mutator.hpp"
#include "oskel/tree_store/leaf_accessor.hpp"
#include "oskel/tree_store/multimap_format.hpp"
#include "oskel/tree_store/multimap_tree_walks.hpp"
#include "oskel/tree_store/page_format.hpp"

namespace oskel {

using tree_store::BtreeHeader;
using tree_store::BtreeMut;
using tree_store::damaged_collection;
using tree_store::DynamicCollection;
using tree_store::DynamicCollectionType;
using tree_store::inline_collection;
using tree_store::inline_image_length;
using tree_store::LeafAccessor;
using tree_store::page_store::PageNumber;

namespace detail {

namespace {

//! The position of `value` among the values of an inline set that
//! `DynamicCollection::parse` checked.
tl::expected<tree_store::LeafPosition, StorageError> find_in(const LeafAccessor& image, Bytes value,
                                                             tree_store::KeyCompare compare) {
  // No position at all means the image is damaged; a value that is merely absent gives a position
  // with `found` false.
  const auto position = image.position(value, compare);
  if (!position) return tl::unexpected(damaged_collection("A value of an inline set lies outside it"));
  return *position;
}

}  // namespace

// `outer_` is the first member, so it is built from the handles before the later initializers move
// them away. Declaring it after them would hand it moved-from handles.
MultimapTreeMut::MultimapTreeMut(std::optional<BtreeHeader> root, std::uint64_t length,
                                 const tree_store::TreeLayout& outer, const tree_store::TreeLayout& values,
                                 tree_store::TransactionGuardRef guard,
                                 std::shared_ptr<tree_store::page_store::TransactionalMemory> mem,
                                 tree_store::FreedPagesRef freed, tree_store::AllocatedPagesRef allocated)
    : outer_(root, guard, mem, freed, allocated, outer),
      count_(length),
      values_(values),
      guard_(std::move(guard)),
      mem_(std::move(mem)),
      freed_(std::move(freed)),
      allocated_(std::move(allocated)) {}

// The returned tree is a working copy: a new root it gets is lost unless the caller writes a
// record of `get_root()` into the outer tree.
BtreeMut MultimapTreeMut::subtree(std::optional<BtreeHeader> root) const {
  return BtreeMut(root, guard_, mem_, freed_, allocated_, values_);
}

// A value that an inline set already holds ends the call without a write. In a subtree the
// insertion itself finds out whether the value existed, so the record is written back in both
// cases.
tl::expected<bool, StorageError> MultimapTreeMut::insert(Bytes key, Bytes value) {
  auto found = outer_.get(key);
  if (!found) return tl::unexpected(std::move(found.error()));
  const auto width = values_.key_width;

  if (!*found) {
    // The limit is strict: with 4096-byte pages an image of 2047 bytes stays inline, and one of
    // 2048 bytes starts a subtree.
    if (inline_image_length(1, value.size(), width) >= half_page()) return insert_into_new_subtree(key, value);
    const Bytes one[] = {value};
    const auto stored = inline_collection(one, value.size(), width);
    if (auto put = outer_.insert(key, stored); !put) return tl::unexpected(std::move(put.error()));
    ++count_;
    return false;
  }

  auto collection = DynamicCollection::parse((*found)->bytes(), width);
  if (!collection) return tl::unexpected(std::move(collection.error()));

  if (collection->type == DynamicCollectionType::Inline) {
    const LeafAccessor image = collection->image_reader(width);
    auto position = find_in(image, value, values_.compare);
    if (!position) return tl::unexpected(std::move(position.error()));
    if (position->found) return true;
    const std::size_t n = collection->count;
    const std::size_t stored_bytes = image.length_of_keys(0, n).value_or(0);
    // Both limits must hold for the set to stay inline: the image is shorter than half a page, and
    // the new count fits the entry limit of a page.
    if (inline_image_length(n + 1, stored_bytes + value.size(), width) < half_page() &&
        n + 1 <= tree_store::MAX_PAGE_ENTRIES) {
      std::vector<Bytes> values;
      values.reserve(n + 1);
      // Copies the views in order and slips the new value in at its sorted place. For {10, 30} and
      // the value 20 the index is 1, so 20 goes in just before 30; for 40 the index is 2, equal to
      // `n`, and the line after the loop appends it.
      for (std::size_t i = 0; i < n; ++i) {
        if (i == position->index) values.push_back(value);
        values.push_back(image.key_unchecked(i));
      }
      if (position->index == n) values.push_back(value);
      const auto stored = inline_collection(values, stored_bytes + value.size(), width);
      // The entries of `values` point into the bytes this guard holds, so the new image is built
      // first. The guard goes before the insertion because a page it still shares would be copied
      // instead of edited.
      found->reset();
      if (auto put = outer_.insert(key, stored); !put) return tl::unexpected(std::move(put.error()));
      ++count_;
      return false;
    }

    // The set reaches half a page: its image becomes the first leaf of a
    // value subtree as it stands, and the value goes into that subtree.
    PageNumber first_leaf;
    {
      auto page = [&] {
        // The policy is read under the same lock as the allocation that uses it; the lock is gone
        // before the bytes are copied.
        std::lock_guard lock(allocated_->mutex);
        return mem_->allocate(collection->image.size(), allocated_->policy);
      }();
      if (!page) return tl::unexpected(std::move(page.error()));
      std::copy(collection->image.begin(), collection->image.end(), page->memory_mut().begin());
      // Only the number leaves this block, so the writable page handle is closed before the
      // subtree opens the same page.
      first_leaf = page->get_page_number();
    }
    found->reset();
    // Checksum 0 never reaches the file: the insertion below replaces it.
    BtreeMut values = subtree(BtreeHeader{first_leaf, 0, n});
    auto replaced = values.insert(value, Bytes());
    if (!replaced) return tl::unexpected(std::move(replaced.error()));
    // The search of the image did not find this value, so an old entry here means the two searches
    // disagree, which cannot happen in a sorted set.
    if (replaced->has_value()) {
      return tl::unexpected(damaged_collection("Inline set is out of order: a value it lacked was found in it"));
    }
    replaced->reset();
    // The record is taken after the insertion, which sets the root's final page, checksum and
    // length. A tree that has just taken a value has a root, so the dereference holds.
    const auto record = DynamicCollection::subtree_record(*values.get_root());
    if (auto put = outer_.insert(key, record); !put) return tl::unexpected(std::move(put.error()));
    ++count_;
    return false;
  }

  BtreeMut values = subtree(collection->subtree);
  // The subtree's header has already been passed on, so the outer leaf is no longer needed.
  found->reset();
  auto replaced = values.insert(value, Bytes());
  if (!replaced) return tl::unexpected(std::move(replaced.error()));
  // Read before the reset below, which empties the optional.
  const bool existed = replaced->has_value();
  replaced->reset();
  const auto record = DynamicCollection::subtree_record(*values.get_root());
  if (auto put = outer_.insert(key, record); !put) return tl::unexpected(std::move(put.error()));
  if (!existed) ++count_;
  return existed;
}

// Called only for a key the outer tree lacks, so the value is always new: the count grows by one
// and the result is false.
tl::expected<bool, StorageError> MultimapTreeMut::insert_into_new_subtree(Bytes key, Bytes value) {
  BtreeMut values = subtree(std::nullopt);
  auto replaced = values.insert(value, Bytes());
  if (!replaced) return tl::unexpected(std::move(replaced.error()));
  replaced->reset();
  const auto record = DynamicCollection::subtree_record(*values.get_root());
  if (auto put = outer_.insert(key, record); !put) return tl::unexpected(std::move(put.error()));
  ++count_;
  return false;
}

// An absent key, or a value missing from an inline set, returns false without a write. An empty
// set is never stored: taking out the last value removes the key as well.
tl::expected<bool, StorageError> MultimapTreeMut::remove(Bytes key, Bytes value) {
  auto found = outer_.get(key);
  if (!found) return tl::unexpected(std::move(found.error()));
  if (!*found) return false;
  const auto width = values_.key_width;
  auto collection = DynamicCollection::parse((*found)->bytes(), width);
  if (!collection) return tl::unexpected(std::move(collection.error()));

  if (collection->type == DynamicCollectionType::Inline) {
    const LeafAccessor image = collection->image_reader(width);
    auto position = find_in(image, value, values_.compare);
    if (!position) return tl::unexpected(std::move(position.error()));
    if (!position->found) return false;
    const std::size_t n = collection->count;
    if (n == 1) {
      found->reset();
      if (auto removed = outer_.remove(key); !removed) return tl::unexpected(std::move(removed.error()));
      --count_;
      return true;
    }
    const std::size_t stored_bytes = image.length_of_keys(0, n).value_or(0);
    std::vector<Bytes> values;
    values.reserve(n - 1);
    for (std::size_t i = 0; i < n; ++i) {
      if (i != position->index) values.push_back(image.key_unchecked(i));
    }
    // The removed value's length is read from the image, so this must run before the guard is
    // dropped. Taking the 4-byte value out of lengths 3, 4 and 5 passes on 12 - 4 = 8 bytes.
    const auto stored = inline_collection(values, stored_bytes - image.key_unchecked(position->index).size(), width);
    found->reset();
    if (auto put = outer_.insert(key, stored); !put) return tl::unexpected(std::move(put.error()));
    --count_;
    return true;
  }

  BtreeMut values = subtree(collection->subtree);
  found->reset();
  auto removed = values.remove(value);
  if (!removed) return tl::unexpected(std::move(removed.error()));
  const bool existed = removed->has_value();
  removed->reset();
  // A subtree without a root has lost its last value, and there is no record to store for it.
  if (!values.get_root()) {
    if (auto gone = outer_.remove(key); !gone) return tl::unexpected(std::move(gone.error()));
  } else if (auto stored = store_after_removal(key, *values.get_root()); !stored) {
    return tl::unexpected(std::move(stored.error()));
  }
  if (existed) --count_;
  return existed;
}

tl::expected<bool, StorageError> MultimapTreeMut::remove_probed(const KeyProbe& probe, Bytes value) {
  auto key = outer_.find_key(probe);
  if (!key) return tl::unexpected(std::move(key.error()));
  if (!*key) return false;
  // Named by its own stored bytes, which the guard keeps readable: a page it
  // shares is copied by the removal instead of edited.
  return remove((*key)->bytes(), value);
}

// Only a root that is a leaf can go back inline. A branch root, or a leaf of at least half a page,
// keeps its subtree, and just the record is renewed.
tl::expected<void, StorageError> MultimapTreeMut::store_after_removal(Bytes key, const BtreeHeader& root) {
  std::vector<std::uint8_t> stored;
  {
    // The page is held only inside this block: `stored` takes a copy of its bytes, so no handle is
    // left when the page is released at the end.
    auto page = tree_store::read_tree_page(*mem_, root.root, tree_store::page_store::PageHint::None);
    if (!page) return tl::unexpected(std::move(page.error()));
    const Bytes bytes = page->memory();
    if (bytes[0] == tree_store::LEAF) {
      const LeafAccessor leaf(bytes, values_.key_width, values_.value_width);
      const auto used = leaf.total_length();
      // Must come before `first(*used)`, which has no defined result for a length beyond the page.
      if (!used || *used > bytes.size()) {
        return tl::unexpected(tree_store::damaged_page(root.root, "Leaf too short for the pairs it counts"));
      }
      // The same strict limit as in `insert`: with 4096-byte pages a leaf using 2047 bytes moves
      // inline, and one using 2048 stays.
      if (*used < half_page()) {
        const Bytes image = bytes.first(*used);
        // Later calls will parse these bytes as an inline set, so damage is reported here, against
        // the page it lies in, before it is copied into the outer tree.
        if (auto checked = tree_store::check_inline_image(image, values_.key_width); !checked) {
          return tl::unexpected(tree_store::damaged_page(root.root, checked.error().corrupted_text()));
        }
        stored.reserve(1 + image.size());
        // An inline collection is this type byte followed by the leaf image;
        // `MultimapValueIter::next` skips the byte again.
        stored.push_back(static_cast<std::uint8_t>(DynamicCollectionType::Inline));
        stored.insert(stored.end(), image.begin(), image.end());
      }
    } else if (bytes[0] != tree_store::BRANCH) {
      return tl::unexpected(tree_store::damaged_page(root.root, "Unknown page type " + std::to_string(bytes[0])));
    }
  }
  // An inline form holds at least its type byte, so empty can only mean that the subtree stays.
  if (stored.empty()) {
    const auto record = DynamicCollection::subtree_record(root);
    if (auto put = outer_.insert(key, record); !put) return tl::unexpected(std::move(put.error()));
    return {};
  }
  if (auto put = outer_.insert(key, stored); !put) return tl::unexpected(std::move(put.error()));
  // Released only after the outer tree has stopped naming the page; if the insertion fails, the
  // old entry must not point to a page given away here.
  release_page(root.root);
  return {};
}

// A page this transaction allocated itself can be freed at once; otherwise it is only put on the
// freed list. Code that needs both mutexes must take them in this order, or two threads can block
// each other.
void MultimapTreeMut::release_page(PageNumber page) {
  std::lock_guard freed_lock(freed_->mutex);
  std::lock_guard allocated_lock(allocated_->mutex);
  if (!mem_->free_if_uncommitted(page, allocated_->policy)) freed_->pages.push_back(page);
}

// ---- MultimapValueIter ----------------------------------------------------------

tl::expected<MultimapValueIter, StorageError> MultimapValueIter::create(
    const tree_store::Btree& outer, Bytes key, const tree_store::TreeLayout& values,
    std::shared_ptr<tree_store::page_store::TransactionalMemory> mem, tree_store::TransactionGuardRef guard,
    tree_store::page_store::PageHint hint) {
  // Starts with no state and nothing remaining, which is already the right answer for an empty
  // table or an absent key.
  MultimapValueIter iter(std::move(guard));
  if (!outer.get_root()) return iter;
  auto found = outer.get(key);
  if (!found) return tl::unexpected(std::move(found.error()));
  if (!*found) return iter;
  auto collection = DynamicCollection::parse((*found)->bytes(), values.key_width);
  if (!collection) return tl::unexpected(std::move(collection.error()));
  if (collection->type == DynamicCollectionType::SubtreeV2) {
    auto scan = tree_store::BtreeRangeIter::create(tree_store::KeyRange::all(), collection->subtree.root,
                                                   std::move(mem), values, hint);
    if (!scan) return tl::unexpected(std::move(scan.error()));
    // The count comes from the stored record, not from walking the subtree.
    iter.remaining_ = collection->subtree.length;
    iter.state_ = std::move(*scan);
    return iter;
  }
  iter.remaining_ = collection->count;
  // Moving the guard into the state keeps the set's bytes readable between calls to `next`.
  iter.state_ = InlineState{std::move(**found), values.key_width, 0, collection->count};
  return iter;
}

std::optional<MultimapValueIter::Item> MultimapValueIter::next() {
  std::optional<std::vector<std::uint8_t>> value;
  if (auto* inline_set = std::get_if<InlineState>(&state_)) {
    if (inline_set->next >= inline_set->count) return std::nullopt;
    // The accessor is rebuilt on every call, so the state keeps no view of its own. `subspan(1)`
    // steps over the type byte, and the zero width says that the entries carry no values.
    const LeafAccessor image(inline_set->stored.bytes().subspan(1), inline_set->value_width, std::size_t{0});
    const auto bytes = image.key(inline_set->next++);
    if (!bytes) return Item(tl::unexpect, damaged_collection("A value of an inline set lies outside it"));
    value.emplace(bytes->begin(), bytes->end());
  } else if (auto* scan = std::get_if<tree_store::BtreeRangeIter>(&state_)) {
    auto entry = scan->next();
    if (!entry) return std::nullopt;
    if (!*entry) return Item(tl::unexpect, std::move(entry->error()));
    // In a value subtree the set's values are the keys.
    value = (*entry)->key_data();
  } else {
    return std::nullopt;
  }
  // The scan decides when to stop, not this counter; the test keeps it from wrapping below zero if
  // a record counts too few values.
  if (remaining_ > 0) --remaining_;
  return Item(AccessGuard::with_owned_bytes(std::move(*value)));
}

}  // namespace detail

// ---- ReadOnlyUntypedMultimapTable ----------------------------------------------------

tl::expected<ReadOnlyUntypedMultimapTable, TableError> ReadOnlyUntypedMultimapTable::open(
    const tree_store::TableTree& tables, const std::string& name,
    std::shared_ptr<tree_store::page_store::TransactionalMemory> mem) {
  auto stored = tables.get_table_untyped(name, tree_store::TableType::Multimap);
  if (!stored) return tl::unexpected(std::move(stored.error()));
  if (!*stored) return tl::unexpected(TableError::table_does_not_exist(name));
  // The widths come from the stored table entry, as the caller names no types; `stats` needs them
  // to read the pages.
  return ReadOnlyUntypedMultimapTable((*stored)->root(), (*stored)->length(), (*stored)->fixed_key_width(),
                                      (*stored)->fixed_value_width(), std::move(mem));
}

tl::expected<tree_store::TreeStats, StorageError> ReadOnlyUntypedMultimapTable::stats() const {
  return tree_store::multimap_btree_stats(root_, *mem_, key_width_, value_width_);
}

}  // namespace oskel

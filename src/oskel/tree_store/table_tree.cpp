#include "oskel/tree_store/table_tree.hpp"

#include <mutex>
#include <utility>

#include "oskel/invariant.hpp"

namespace oskel::tree_store {

namespace {

// The table of tables: names of variable width, definitions of variable width.
const TreeLayout TABLES_LAYOUT{std::nullopt, std::nullopt, compare_bytes};

Bytes name_bytes(const std::string& name) {
  return Bytes(reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
}

tl::expected<std::string, StorageError> decode_name(Bytes key) {
  if (!valid_utf8(key)) return tl::unexpected(StorageError::corrupted("Table name is not valid UTF-8"));
  return std::string(key.begin(), key.end());
}

//! The definition stored under `name` in `tree`, unchecked.
template <class Tree>
tl::expected<std::optional<InternalTableDefinition>, StorageError> stored_definition(const Tree& tree,
                                                                                    const std::string& name) {
  auto got = tree.get(name_bytes(name));
  if (!got) return tl::unexpected(std::move(got.error()));
  if (!got->has_value()) return std::optional<InternalTableDefinition>();
  auto def = InternalTableDefinition::from_bytes((*got)->bytes());
  if (!def) return tl::unexpected(std::move(def.error()));
  return std::optional<InternalTableDefinition>(std::move(*def));
}

}  // namespace

InternalTableDefinition TableTypes::definition(TableType kind, std::optional<BtreeHeader> root,
                                               std::uint64_t length) const {
  return InternalTableDefinition(kind, root, length, key_width, value_width, 1, 1, key_type, value_type);
}

// ---- TableNameIter -----------------------------------------------------------

std::optional<TableNameIter::Item> TableNameIter::next() {
  if (!scan_) return std::nullopt;
  while (true) {
    auto item = scan_->next();
    if (!item) return std::nullopt;
    if (!item->has_value()) {
      scan_.reset();
      return Item(tl::unexpected(std::move(item->error())));
    }
    auto def = InternalTableDefinition::from_bytes((*item)->value_bytes());
    if (!def) {
      scan_.reset();
      return Item(tl::unexpected(std::move(def.error())));
    }
    if (def->kind() != kind_) continue;
    auto name = decode_name((*item)->key_bytes());
    if (!name) scan_.reset();
    return Item(std::move(name));
  }
}

// ---- TableTree ----------------------------------------------------------------

tl::expected<TableTree, StorageError> TableTree::create(std::optional<BtreeHeader> root, page_store::PageHint hint,
                                                        TransactionGuardRef transaction,
                                                        std::shared_ptr<TransactionalMemory> mem,
                                                        std::shared_ptr<const MultimapTreeWalks> multimap) {
  auto tree = Btree::create(root, hint, std::move(transaction), mem, TABLES_LAYOUT);
  if (!tree) return tl::unexpected(std::move(tree.error()));
  return TableTree(std::move(*tree), std::move(mem), std::move(multimap));
}

tl::expected<std::optional<InternalTableDefinition>, TableError> TableTree::get_table_untyped(
    const std::string& name, TableType kind) const {
  if (!tree_.get_root()) return std::optional<InternalTableDefinition>();
  auto def = stored_definition(tree_, name);
  if (!def) return tl::unexpected(TableError::storage(std::move(def.error())));
  if (*def) {
    if (auto checked = (*def)->check_match_untyped(kind, name); !checked) {
      return tl::unexpected(std::move(checked.error()));
    }
  }
  return std::move(*def);
}

tl::expected<std::optional<InternalTableDefinition>, TableError> TableTree::get_table(const std::string& name,
                                                                                      TableType kind,
                                                                                      const TableTypes& types) const {
  auto def = get_table_untyped(name, kind);
  if (!def || !*def) return def;
  if (auto checked = (*def)->check_match(kind, name, types.key_type, types.key_width, types.value_type,
                                         types.value_width);
      !checked) {
    return tl::unexpected(std::move(checked.error()));
  }
  return def;
}

tl::expected<std::vector<std::string>, StorageError> TableTree::list_tables(TableType kind) const {
  std::vector<std::string> names;
  if (!tree_.get_root()) return names;
  auto scan = tree_.range(KeyRange::all());
  if (!scan) return tl::unexpected(std::move(scan.error()));
  TableNameIter it(std::move(*scan), kind);
  while (auto name = it.next()) {
    if (!name->has_value()) return tl::unexpected(std::move(name->error()));
    names.push_back(std::move(**name));
  }
  return names;
}

// ---- TableTreeMut -------------------------------------------------------------

TableTreeMut::TableTreeMut(std::optional<BtreeHeader> root, TransactionGuardRef transaction,
                           std::shared_ptr<TransactionalMemory> mem, FreedPagesRef freed, AllocatedPagesRef allocated,
                           std::shared_ptr<const MultimapTreeWalks> multimap)
    : tree_(root, transaction, mem, freed, allocated, TABLES_LAYOUT),
      transaction_(std::move(transaction)),
      mem_(std::move(mem)),
      freed_pages_(std::move(freed)),
      allocated_pages_(std::move(allocated)),
      multimap_(std::move(multimap)) {}

tl::expected<TableTree, StorageError> TableTreeMut::read_view() const {
  return TableTree::create(tree_.get_root(), page_store::PageHint::None, transaction_, mem_, multimap_);
}

std::optional<InternalTableDefinition> TableTreeMut::staged(std::optional<InternalTableDefinition> found,
                                                            const std::string& name) const {
  if (!found) return found;
  if (const auto it = pending_table_updates_.find(name); it != pending_table_updates_.end()) {
    found->set_root(it->second.root);
    found->set_length(it->second.length);
  }
  return found;
}

tl::expected<std::optional<InternalTableDefinition>, TableError> TableTreeMut::get_table_untyped(
    const std::string& name, TableType kind) const {
  auto view = read_view();
  if (!view) return tl::unexpected(TableError::storage(std::move(view.error())));
  auto def = view->get_table_untyped(name, kind);
  if (!def) return def;
  return staged(std::move(*def), name);
}

tl::expected<std::optional<InternalTableDefinition>, TableError> TableTreeMut::get_table(
    const std::string& name, TableType kind, const TableTypes& types) const {
  auto view = read_view();
  if (!view) return tl::unexpected(TableError::storage(std::move(view.error())));
  auto def = view->get_table(name, kind, types);
  if (!def) return def;
  return staged(std::move(*def), name);
}

tl::expected<TableRoot, TableError> TableTreeMut::get_or_create_table(const std::string& name, TableType kind,
                                                                      const TableTypes& types) {
  auto found = get_table(name, kind, types);
  if (!found) return tl::unexpected(std::move(found.error()));
  if (*found) return TableRoot{(*found)->root(), (*found)->length()};
  const InternalTableDefinition def = types.definition(kind, std::nullopt, 0);
  const std::vector<std::uint8_t> stored = def.as_bytes();
  auto inserted = tree_.insert(name_bytes(name), stored);
  if (!inserted) return tl::unexpected(TableError::storage(std::move(inserted.error())));
  return TableRoot{};
}

tl::expected<std::vector<std::string>, StorageError> TableTreeMut::list_tables(TableType kind) const {
  auto view = read_view();
  if (!view) return tl::unexpected(std::move(view.error()));
  return view->list_tables(kind);
}

tl::expected<bool, TableError> TableTreeMut::delete_table(const std::string& name, TableType kind) {
  auto def = get_table_untyped(name, kind);
  if (!def) return tl::unexpected(std::move(def.error()));
  if (!*def) return false;
  {
    // The pages are listed only once the whole walk succeeded, so a failed
    // deletion that is tried again cannot list a page twice.
    std::lock_guard lock(freed_pages_->mutex);
    std::vector<page_store::PageNumber> pages;
    auto walked = (*def)->visit_all_pages(
        *mem_,
        [&](const PagePath& path) -> tl::expected<void, StorageError> {
          pages.push_back(path.current_page());
          return {};
        },
        multimap_.get());
    if (!walked) return tl::unexpected(TableError::storage(std::move(walked.error())));
    freed_pages_->pages.insert(freed_pages_->pages.end(), pages.begin(), pages.end());
  }
  pending_table_updates_.erase(name);
  auto removed = tree_.remove(name_bytes(name));
  if (!removed) return tl::unexpected(TableError::storage(std::move(removed.error())));
  return removed->has_value();
}

tl::expected<void, TableError> TableTreeMut::rename_table(const std::string& name, const std::string& new_name,
                                                          TableType kind) {
  auto def = get_table_untyped(name, kind);
  if (!def) return tl::unexpected(std::move(def.error()));
  if (!*def) return tl::unexpected(TableError::table_does_not_exist(name));
  auto taken = get_table_untyped(new_name, kind);
  if (!taken) return tl::unexpected(std::move(taken.error()));
  if (*taken) return tl::unexpected(TableError::table_exists(new_name));

  if (auto node = pending_table_updates_.extract(name)) {
    node.key() = new_name;
    pending_table_updates_.insert(std::move(node));
  }
  // The definition moves as stored; a staged root moved with it above.
  auto removed = tree_.remove(name_bytes(name));
  if (!removed) return tl::unexpected(TableError::storage(std::move(removed.error())));
  OSKEL_ASSERT_MSG(removed->has_value(), "assertion failed: self.tree.remove(&name)?.is_some()");
  const Bytes stored = (*removed)->bytes();
  auto inserted = tree_.insert(name_bytes(new_name), stored);
  if (!inserted) return tl::unexpected(TableError::storage(std::move(inserted.error())));
  OSKEL_ASSERT_MSG(!inserted->has_value(), "assertion failed: self.tree.insert(&new_name, &definition)?.is_none()");
  return {};
}

void TableTreeMut::stage_update_table_root(const std::string& name, std::optional<BtreeHeader> root,
                                           std::uint64_t length) {
  pending_table_updates_.insert_or_assign(name, TableRoot{root, length});
}

}  // namespace oskel::tree_store

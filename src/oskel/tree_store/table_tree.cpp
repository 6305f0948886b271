/*
 * Keeps the table of tables, a B-tree that maps a table's name to its stored definition, root and
 * length included. The read form looks definitions up and checks them; the writing form does its
 * lookups through a read view of its current tree and lays staged roots over the result. A changed
 * root waits in pending_table_updates_ until a flush finalizes its checksums and writes the
 * definition. Freed and allocated pages collect in shared lists guarded by mutexes. A writing tree
 * ends with flush_and_close or clear_root_updates_and_close, since its destructor asserts that the
 * allocation tracker is empty.
 */
#include "oskel/tree_store/table_tree.hpp"

#include <exception>
#include <mutex>
#include <utility>

#include "oskel/invariant.hpp"

namespace oskel::tree_store {

namespace {

// The table of tables: names of variable width, definitions of variable width.
const TreeLayout TABLES_LAYOUT{std::nullopt, std::nullopt, compare_bytes};

// The result is a view of the string's own characters, so the name must outlive every use of the
// key.
Bytes name_bytes(const std::string& name) {
  return Bytes(reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
}

// Keys are raw bytes in the tree, so the encoding is checked here, before they become names handed
// to callers.
tl::expected<std::string, StorageError> decode_name(Bytes key) {
  if (!valid_utf8(key)) return tl::unexpected(StorageError::corrupted("Table name is not valid UTF-8"));
  return std::string(key.begin(), key.end());
}

//! The definition stored under `name` in `tree`, unchecked.
template <class Tree>
tl::expected<std::optional<InternalTableDefinition>, StorageError> stored_definition(const Tree& tree,
                                                                                    const std::string& name) {
  // Three outcomes stay apart: a failed read or undecodable bytes give an error, a missing name
  // gives an empty optional, and a found entry gives the decoded definition.
  auto got = tree.get(name_bytes(name));
  if (!got) return tl::unexpected(std::move(got.error()));
  if (!got->has_value()) return std::optional<InternalTableDefinition>();
  auto def = InternalTableDefinition::from_bytes((*got)->bytes());
  if (!def) return tl::unexpected(std::move(def.error()));
  return std::optional<InternalTableDefinition>(std::move(*def));
}

//! The page visit shared by both forms: the table of tables' own tree, then
//! every table of each kind through the form's own lookup.
template <class Tables>
tl::expected<void, StorageError> visit_everything(const Tables& tables, const std::optional<BtreeHeader>& root,
                                                  TransactionalMemory& mem, const MultimapTreeWalks* multimap,
                                                  const PageVisitor& visitor) {
  // The table of tables is walked with both widths absent, which matches TABLES_LAYOUT: its keys
  // and values vary in length.
  if (auto own = UntypedBtree(root, mem, std::nullopt, std::nullopt).visit_all_pages(visitor); !own) return own;
  for (const TableType kind : {TableType::Normal, TableType::Multimap}) {
    auto names = tables.list_tables(kind);
    if (!names) return tl::unexpected(std::move(names.error()));
    for (const std::string& name : *names) {
      // Going through the form's own lookup matters for the writing form, whose lookup replaces a
      // stored root with a staged one. The walk then covers the pages the table uses now.
      auto def = tables.get_table_untyped(name, kind);
      if (!def) return tl::unexpected(def.error().into_storage_error_or_corrupted("Internal corruption"));
      // The name was listed from the same tree a moment ago, so its absence here is reported as
      // corruption and not skipped.
      if (!*def) return tl::unexpected(StorageError::corrupted("Listed table '" + name + "' cannot be found"));
      if (auto walked = (*def)->visit_all_pages(mem, visitor, multimap); !walked) return walked;
    }
  }
  return {};
}

// Counts and byte totals are summed, but height is the maximum, because tables sit side by side:
// heights 2 and 3 give 3, not 5.
void add(TreeStats& total, const TreeStats& part) {
  total.leaf_page_count += part.leaf_page_count;
  total.branch_page_count += part.branch_page_count;
  total.stored_pair_bytes += part.stored_pair_bytes;
  total.overhead_bytes += part.overhead_bytes;
  total.spare_bytes += part.spare_bytes;
  if (part.height > total.height) total.height = part.height;
}

}  // namespace

// An absent root with length 0 describes a table that has no tree yet, which is how new entries
// are written.
InternalTableDefinition TableTypes::definition(TableType kind, std::optional<BtreeHeader> root,
                                               std::uint64_t length) const {
  return InternalTableDefinition(kind, root, length, key_width, value_width, 1, 1, key_type, value_type);
}

// ---- TableNameIter -----------------------------------------------------------

std::optional<TableNameIter::Item> TableNameIter::next() {
  // An empty optional means the end of the names, while an Item may hold a name or an error. After
  // an error the scan is dropped, so the next call reports the end and does not read past the
  // damage.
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
    // The kind is tested before the name is decoded, so an invalid name on a table of the other
    // kind does not stop this iteration.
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
  // The tree gets its own copy of the mem pointer here, because the original is moved into the
  // result two lines below.
  auto tree = Btree::create(root, hint, std::move(transaction), mem, TABLES_LAYOUT);
  if (!tree) return tl::unexpected(std::move(tree.error()));
  return TableTree(std::move(*tree), std::move(mem), std::move(multimap));
}

tl::expected<std::optional<InternalTableDefinition>, TableError> TableTree::get_table_untyped(
    const std::string& name, TableType kind) const {
  // Without a root no table has been created, so there is nothing to search and the answer is an
  // empty optional.
  if (!tree_.get_root()) return std::optional<InternalTableDefinition>();
  auto def = stored_definition(tree_, name);
  if (!def) return tl::unexpected(TableError::storage(std::move(def.error())));
  if (*def) {
    // An entry that fails the check against the requested kind is returned as an error. Callers
    // can therefore take an empty optional to mean that the name is free for both kinds.
    if (auto checked = (*def)->check_match_untyped(kind, name); !checked) {
      return tl::unexpected(std::move(checked.error()));
    }
  }
  // The lookup's result carries a StorageError, so the definition is moved out of it into a result
  // that carries a TableError.
  return std::move(*def);
}

tl::expected<std::optional<InternalTableDefinition>, TableError> TableTree::get_table(const std::string& name,
                                                                                      TableType kind,
                                                                                      const TableTypes& types) const {
  auto def = get_table_untyped(name, kind);
  // An error and an absent table both pass through unchanged; the type check needs a definition to
  // compare with.
  if (!def || !*def) return def;
  if (auto checked = (*def)->check_match(kind, name, types.key_type, types.key_width, types.value_type,
                                         types.value_width);
      !checked) {
    return tl::unexpected(std::move(checked.error()));
  }
  return def;
}

// The names are gathered in full before returning, in the tree's key order, and the first error
// discards those already collected. A tree without a root gives an empty list.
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

tl::expected<void, StorageError> TableTree::visit_all_pages(const PageVisitor& visitor) const {
  return visit_everything(*this, tree_.get_root(), *mem_, multimap_.get(), visitor);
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

// The view starts from the tree's present root, so it sees entries inserted or removed in this
// transaction. It knows nothing of staged roots, which is why the lookups below pass their result
// through staged().
tl::expected<TableTree, StorageError> TableTreeMut::read_view() const {
  return TableTree::create(tree_.get_root(), page_store::PageHint::None, transaction_, mem_, multimap_);
}

// Lays the pending root and length over a definition read from the tree. Kind, types and widths
// stay as stored, so checks made before this step still hold. An absent definition stays absent
// even if an update is staged under its name.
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

// A name that exists with another kind or other types fails in the lookup, so creation is reached
// only when the name is unused. An existing table returns its staged root if it has one, otherwise
// the stored one.
tl::expected<TableRoot, TableError> TableTreeMut::get_or_create_table(const std::string& name, TableType kind,
                                                                      const TableTypes& types) {
  auto found = get_table(name, kind, types);
  if (!found) return tl::unexpected(std::move(found.error()));
  if (*found) return TableRoot{(*found)->root(), (*found)->length()};
  const InternalTableDefinition def = types.definition(kind, std::nullopt, 0);
  const std::vector<std::uint8_t> stored = def.as_bytes();
  // The new definition goes into the tree at once and is not staged, so later lookups and listings
  // find the table before any flush.
  auto inserted = tree_.insert(name_bytes(name), stored);
  if (!inserted) return tl::unexpected(TableError::storage(std::move(inserted.error())));
  return TableRoot{};
}

tl::expected<std::vector<std::string>, StorageError> TableTreeMut::list_tables(TableType kind) const {
  auto view = read_view();
  if (!view) return tl::unexpected(std::move(view.error()));
  return view->list_tables(kind);
}

// Returns false when there is no such table. The definition comes with its staged root, so the
// pages listed as freed are those of the table's current tree and not of the one last written.
tl::expected<bool, TableError> TableTreeMut::delete_table(const std::string& name, TableType kind) {
  auto def = get_table_untyped(name, kind);
  if (!def) return tl::unexpected(std::move(def.error()));
  if (!*def) return false;
  {
    // The pages are listed only once the whole walk succeeded, so a failed
    // deletion that is tried again cannot list a page twice.
    std::lock_guard lock(freed_pages_->mutex);
    // The visitor only collects page numbers in this local list; the shared list is extended in a
    // single step after the walk. The mutex is held throughout.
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
  // A staged root left behind would make the next flush look for a definition that is gone and
  // fail the assertion in flush_one.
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
  // The target name is checked before anything is changed, so a refused rename leaves both the
  // tree and the staged roots as they were. Renaming a table to its own name is refused as well,
  // because the lookup finds the table itself.
  auto taken = get_table_untyped(new_name, kind);
  if (!taken) return tl::unexpected(std::move(taken.error()));
  if (*taken) return tl::unexpected(TableError::table_exists(new_name));

  // Taking the node out lets its key be changed while the staged root inside stays untouched. Left
  // under the old name, the update would have no definition to go to at the flush.
  if (auto node = pending_table_updates_.extract(name)) {
    node.key() = new_name;
    pending_table_updates_.insert(std::move(node));
  }
  // The definition moves as stored; a staged root moved with it above.
  auto removed = tree_.remove(name_bytes(name));
  if (!removed) return tl::unexpected(TableError::storage(std::move(removed.error())));
  OSKEL_ASSERT_MSG(removed->has_value(), "assertion failed: self.tree.remove(&name)?.is_some()");
  // This is a view into the value that removed holds, so removed has to stay alive until the
  // insert below is done.
  const Bytes stored = (*removed)->bytes();
  auto inserted = tree_.insert(name_bytes(new_name), stored);
  if (!inserted) return tl::unexpected(TableError::storage(std::move(inserted.error())));
  OSKEL_ASSERT_MSG(!inserted->has_value(), "assertion failed: self.tree.insert(&new_name, &definition)?.is_none()");
  return {};
}

// A later call for the same name replaces the earlier root and length. The tree is not touched
// here and the name is not checked; flush_one asserts that a definition exists.
void TableTreeMut::stage_update_table_root(const std::string& name, std::optional<BtreeHeader> root,
                                           std::uint64_t length) {
  pending_table_updates_.insert_or_assign(name, TableRoot{root, length});
}

TableTreeMut::~TableTreeMut() {
  // The check is skipped when there is no tracker, and also while an exception is unwinding the
  // stack, since the closing call may then never have been reached.
  if (!allocated_pages_ || std::uncaught_exceptions() > 0) return;
  std::lock_guard lock(allocated_pages_->mutex);
  OSKEL_ASSERT_MSG(allocated_pages_->policy.is_empty(),
                   "assertion failed: self.allocated_pages.lock().unwrap().is_empty()");
}

// Reads the stored definition directly, without the staged overlay, because the stored root is
// what the staged one has to be compared with.
tl::expected<void, StorageError> TableTreeMut::flush_one(const std::string& name, const TableRoot& staged) {
  auto found = stored_definition(tree_, name);
  if (!found) return tl::unexpected(std::move(found.error()));
  OSKEL_ASSERT_MSG(found->has_value(), "staged root of a table without a definition");
  InternalTableDefinition def = std::move(**found);
  // An equal root means nothing needs writing. A table created and left empty, for example, has no
  // root on either side and keeps its entry as it is.
  if (def.root() == staged.root) return {};
  tl::expected<std::optional<BtreeHeader>, StorageError> root = staged.root;
  if (def.kind() == TableType::Multimap) {
    if (!multimap_) return tl::unexpected(no_multimap_walks());
    // A multimap's values can hold subtrees of their own, so its checksums are finalized by the
    // multimap walks, which cover the subtrees as well as the main tree.
    root = multimap_->finalize_tree_and_subtree_checksums(staged.root, def.fixed_key_width(),
                                                          def.fixed_value_width(), *mem_);
  } else {
    // A committed root is final as it stands, and so is everything below it.
    root = tree_store::UntypedBtreeMut(staged.root, *mem_, nullptr, def.fixed_key_width(), def.fixed_value_width())
               .finalize_dirty_checksums();
  }
  if (!root) return tl::unexpected(std::move(root.error()));
  // The definition takes the finalized root, not the staged one, whose checksums may still have
  // been open. Writing the staged header would store a checksum that does not match its pages.
  def.set_root(*root);
  def.set_length(staged.length);
  const std::vector<std::uint8_t> stored = def.as_bytes();
  auto inserted = tree_.insert(name_bytes(name), stored);
  if (!inserted) return tl::unexpected(std::move(inserted.error()));
  return {};
}

tl::expected<void, StorageError> TableTreeMut::flush_table_root_updates() {
  // The map is emptied before the first write. If one update fails, the loop stops and the updates
  // after it are no longer staged, so a second call does not pick them up.
  const auto updates = std::exchange(pending_table_updates_, {});
  for (const auto& [name, staged] : updates) {
    if (auto flushed = flush_one(name, staged); !flushed) return flushed;
  }
  return {};
}

tl::expected<std::optional<BtreeHeader>, StorageError> TableTreeMut::finalize_dirty_checksums() {
  return tree_.finalize_dirty_checksums();
}

tl::expected<TableTreeMut::Closed, StorageError> TableTreeMut::flush_and_close() {
  // The definitions go in before the table of tables' checksums, and both
  // before the tracker closes, so it records the pages they take.
  auto flushed = flush_table_root_updates();
  tl::expected<std::optional<BtreeHeader>, StorageError> root = std::optional<BtreeHeader>();
  // Checksums of the table of tables are computed only if all definitions were written; after a
  // failed flush the root stays empty and the flush error is returned below.
  if (flushed) root = finalize_dirty_checksums();
  Closed closed;
  {
    std::lock_guard lock(allocated_pages_->mutex);
    // The tracker is closed on the failure paths too, before either error is returned, so the
    // object can be destroyed after a failed flush.
    closed.allocated = allocated_pages_->policy.close();
  }
  if (!flushed) return tl::unexpected(std::move(flushed.error()));
  if (!root) return tl::unexpected(std::move(root.error()));
  closed.root = *root;
  std::lock_guard lock(freed_pages_->mutex);
  // Freed pages are taken only on success; after an error they remain in the shared list. The
  // allocation lock was released at the end of its block, so the two mutexes are not held together
  // here.
  closed.freed = std::exchange(freed_pages_->pages, {});
  return closed;
}

// The way out for a transaction that gives up its changes: staged roots are dropped unwritten, and
// closing the tracker lets the destructor's assertion hold.
void TableTreeMut::clear_root_updates_and_close() {
  pending_table_updates_.clear();
  std::lock_guard lock(allocated_pages_->mutex);
  (void)allocated_pages_->policy.close();
}

// Both callers have just inserted an entry under this name, which is what allows the definition to
// be overwritten in place at the end. The operation works on the table's own tree, and its new
// root goes straight into the entry without being staged.
tl::expected<void, StorageError> TableTreeMut::run_and_write_in_place(const std::string& name,
                                                                      const TableTypes& types,
                                                                      const TableOperation& operation) {
  std::optional<BtreeHeader> root;
  std::size_t stored_length = 0;
  {
    auto found = stored_definition(tree_, name);
    if (!found) return tl::unexpected(std::move(found.error()));
    OSKEL_ASSERT(found->has_value());
    if ((*found)->kind() != TableType::Normal) {
      return tl::unexpected(StorageError::corrupted("System table '" + name + "' is stored as a multimap table"));
    }
    root = (*found)->root();
    // The decoded definition is encoded again to learn the room its entry offers, for the
    // comparison before the in-place write.
    stored_length = (*found)->as_bytes().size();
  }
  BtreeMut table(root, transaction_, mem_, freed_pages_, allocated_pages_, types.layout());
  if (auto done = operation(table); !done) return done;
  // The table's checksums must be final before its root is encoded, because the definition written
  // below carries that root.
  auto final_root = table.finalize_dirty_checksums();
  if (!final_root) return tl::unexpected(std::move(final_root.error()));
  const InternalTableDefinition fresh =
      types.definition(TableType::Normal, *final_root, *final_root ? (*final_root)->length : 0);
  const std::vector<std::uint8_t> stored = fresh.as_bytes();
  // The in-place write needs a value no longer than the one it replaces; a
  // stored definition of other types may be shorter.
  if (stored.size() > stored_length) {
    return tl::unexpected(StorageError::corrupted("Stored definition of table '" + name +
                                                  "' is shorter than the definition of its types"));
  }
  return tree_.insert_inplace(name_bytes(name), stored);
}

tl::expected<void, StorageError> TableTreeMut::open_table_and_flush_table_root(const std::string& name,
                                                                               const TableTypes& types,
                                                                               const TableOperation& operation) {
  // The operation's result is written directly into the entry, so a root staged earlier for the
  // same table would overwrite it at the next flush.
  OSKEL_ASSERT_MSG(pending_table_updates_.empty(), "assertion failed: self.pending_table_updates.is_empty()");
  // Writing the entry again (the old definition, or a placeholder for a new
  // table) makes every page on its path this transaction's, so the final
  // write can be made in place.
  std::vector<std::uint8_t> entry;
  {
    auto existing = tree_.get(name_bytes(name));
    if (!existing) return tl::unexpected(std::move(existing.error()));
    if (existing->has_value()) {
      const Bytes bytes = (*existing)->bytes();
      // The bytes are copied out so that the read of the tree has ended before the same entry is
      // inserted again.
      entry.assign(bytes.begin(), bytes.end());
    } else {
      entry = types.definition(TableType::Normal, std::nullopt, 0).as_bytes();
    }
  }
  auto inserted = tree_.insert(name_bytes(name), entry);
  if (!inserted) return tl::unexpected(std::move(inserted.error()));
  // Lets go of the replaced value that the insert returned before the operation runs and the entry
  // is written in place.
  inserted->reset();
  return run_and_write_in_place(name, types, operation);
}

tl::expected<void, StorageError> TableTreeMut::create_table_and_flush_table_root(const std::string& name,
                                                                                 const TableTypes& types,
                                                                                 const TableOperation& operation) {
  OSKEL_ASSERT_MSG(pending_table_updates_.empty(), "assertion failed: self.pending_table_updates.is_empty()");
  {
    auto existing = tree_.get(name_bytes(name));
    if (!existing) return tl::unexpected(std::move(existing.error()));
    // Unlike the opening form above, this one requires an unused name. The insert below would
    // otherwise replace an existing definition, and the pages of its table would be lost from
    // view.
    OSKEL_ASSERT_MSG(!existing->has_value(), "assertion failed: self.tree.get(&name)?.is_none()");
  }
  const std::vector<std::uint8_t> entry = types.definition(TableType::Normal, std::nullopt, 0).as_bytes();
  auto inserted = tree_.insert(name_bytes(name), entry);
  if (!inserted) return tl::unexpected(std::move(inserted.error()));
  return run_and_write_in_place(name, types, operation);
}

// ---- maintenance of all tables ---------------------------------------------------

tl::expected<std::vector<TableTreeMut::NamedDefinition>, StorageError> TableTreeMut::all_definitions() const {
  std::vector<NamedDefinition> out;
  if (!tree_.get_root()) return out;
  auto scan = tree_.range(KeyRange::all());
  if (!scan) return tl::unexpected(std::move(scan.error()));
  while (auto item = scan->next()) {
    if (!item->has_value()) return tl::unexpected(std::move(item->error()));
    auto name = decode_name((*item)->key_bytes());
    if (!name) return tl::unexpected(std::move(name.error()));
    auto def = InternalTableDefinition::from_bytes((*item)->value_bytes());
    if (!def) return tl::unexpected(std::move(def.error()));
    // staged() returns an empty optional only when given one, so the result can be dereferenced
    // without a check.
    auto applied = staged(std::move(*def), *name);
    out.push_back(NamedDefinition{std::move(*name), std::move(*applied)});
  }
  return out;
}

tl::expected<void, StorageError> TableTreeMut::visit_all_pages(const PageVisitor& visitor) const {
  return visit_everything(*this, tree_.get_root(), *mem_, multimap_.get(), visitor);
}

tl::expected<bool, StorageError> TableTreeMut::verify_checksums() const {
  // With staged roots, all_definitions would hand out trees whose checksums are not final yet, and
  // the comparison would fail on sound data.
  OSKEL_ASSERT_MSG(pending_table_updates_.empty(), "assertion failed: self.pending_table_updates.is_empty()");
  auto own = tree_.verify_checksum();
  // The table of tables is verified first, and a mismatch ends the check there, before any root is
  // read from its entries.
  if (!own || !*own) return own;
  auto defs = all_definitions();
  if (!defs) return tl::unexpected(std::move(defs.error()));
  for (const auto& [name, def] : *defs) {
    if (!def.root()) continue;
    tl::expected<bool, StorageError> ok = true;
    if (def.kind() == TableType::Multimap) {
      if (!multimap_) return tl::unexpected(no_multimap_walks());
      ok = multimap_->verify_tree_and_subtree_checksums(def.root(), def.fixed_key_width(), def.fixed_value_width(),
                                                        *mem_);
    } else {
      ok = RawBtree(def.root(), def.fixed_key_width(), def.fixed_value_width(), *mem_).verify_checksum();
    }
    // The first mismatch or read error settles the result, and the remaining tables are not
    // visited.
    if (!ok || !*ok) return ok;
  }
  return true;
}

tl::expected<StorageStats, StorageError> TableTreeMut::stats() const {
  const auto root = tree_.get_root();
  auto own = btree_stats(root ? std::optional(root->root) : std::nullopt, *mem_, std::nullopt, std::nullopt);
  if (!own) return tl::unexpected(std::move(own.error()));
  TreeStats tables;
  auto defs = all_definitions();
  if (!defs) return tl::unexpected(std::move(defs.error()));
  for (const auto& [name, def] : *defs) {
    // A table without a root has no pages and adds nothing to the totals.
    if (!def.root()) continue;
    tl::expected<TreeStats, StorageError> part = TreeStats{};
    if (def.kind() == TableType::Multimap) {
      if (!multimap_) return tl::unexpected(no_multimap_walks());
      part = multimap_->stats(def.root()->root, *mem_, def.fixed_key_width(), def.fixed_value_width());
    } else {
      part = btree_stats(def.root()->root, *mem_, def.fixed_key_width(), def.fixed_value_width());
    }
    if (!part) return tl::unexpected(std::move(part.error()));
    add(tables, *part);
  }
  auto allocated = mem_->count_allocated_pages();
  if (!allocated) return tl::unexpected(std::move(allocated.error()));
  StorageStats out;
  // The tables hang below the table of tables, so the heights add up: 1 for it and 3 for the
  // tallest table give 4.
  out.height = own->height + tables.height;
  out.allocated_page_count = *allocated;
  out.leaf_page_count = tables.leaf_page_count;
  // Leaves of the table of tables lead on to other trees, so they count as branch pages. With 1
  // branch and 2 leaves of its own and 5 branches in the tables, the total is 8.
  out.branch_page_count = own->branch_page_count + own->leaf_page_count + tables.branch_page_count;
  out.stored_pair_bytes = tables.stored_pair_bytes;
  // Names and definitions are bookkeeping rather than user data, so the pair bytes of the table of
  // tables are counted as overhead.
  out.overhead_bytes = own->stored_pair_bytes + own->overhead_bytes + tables.overhead_bytes;
  out.spare_bytes = own->spare_bytes + tables.spare_bytes;
  out.page_size = mem_->get_page_size();
  return out;
}

tl::expected<void, StorageError> TableTreeMut::highest_index_pages(std::size_t n, HighestPages& pages) const {
  const PageVisitor keep = [&](const PagePath& path) -> tl::expected<void, StorageError> {
    // The page is added first and the map then trimmed from its front to n entries, so n = 0
    // leaves it empty. A page seen again replaces its own entry and takes no second place.
    pages.insert_or_assign(path.current_page(), path);
    while (pages.size() > n) pages.erase(pages.begin());
    return {};
  };
  auto defs = all_definitions();
  if (!defs) return tl::unexpected(std::move(defs.error()));
  for (const auto& [name, def] : *defs) {
    if (auto walked = def.visit_all_pages(*mem_, keep, multimap_.get()); !walked) return walked;
  }
  // The pages of the table of tables compete for the same n places as those of the tables.
  return tree_.visit_all_pages(keep);
}

tl::expected<void, StorageError> TableTreeMut::relocate_tables(const RelocationMap& map) {
  auto defs = all_definitions();
  if (!defs) return tl::unexpected(std::move(defs.error()));
  for (auto& [name, def] : *defs) {
    auto moved = def.relocate_tree(*mem_, *freed_pages_, map, multimap_.get());
    if (!moved) return tl::unexpected(std::move(moved.error()));
    // Moving pages changes no entries, so the length is carried over. The new root is only staged,
    // and the stored definition keeps the old one until the next flush.
    if (moved->changed) stage_update_table_root(name, moved->root, def.length());
  }
  // The table of tables is moved after the tables have been read through it. Staged roots are
  // keyed by name, so moving its pages does not affect them.
  auto own = tree_.relocate(map);
  if (!own) return tl::unexpected(std::move(own.error()));
  return {};
}

}  // namespace oskel::tree_store

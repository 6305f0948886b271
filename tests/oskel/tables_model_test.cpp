// Randomized model test of the table of tables: tables created, written,
// renamed and deleted across many commits against a map of maps, with the
// directory, every table's contents, the checksums and the page count
// checked after every commit (a leaked, lost or doubly freed page shows up
// there).

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "table_tree_fixture.hpp"

namespace oskel::testing {
namespace {

using Contents = std::map<ByteString, ByteString>;

// What the store should hold at this point of the run. A name may be in one of the two members but
// not both, since the store refuses to open or rename a table across types; has() therefore
// answers whether a name is taken at all.
struct Model {
  std::map<std::string, Contents> normal;
  std::set<std::string> multimap;  // always empty: their trees belong to the table layer

  bool has(const std::string& name) const { return normal.contains(name) || multimap.contains(name); }
};

// Map order is ascending byte order, and the result is compared as a vector, so the order of the
// store's listing is checked along with its names.
std::vector<std::string> keys_of(const std::map<std::string, Contents>& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

// Builds a read-only tree from a root alone, so what comes back is what the pages hold and not the
// state of an open BtreeMut. A table without a root must read as empty contents.
Contents read_table(TablesFixture& fx, const std::optional<BtreeHeader>& root) {
  Contents out;
  auto tree = Btree::create(root, page_store::PageHint::None, nullptr, fx.mem, BYTES_TABLE.layout());
  // EXPECT and not ASSERT here and below: gtest's ASSERT macros return without a value, which a
  // function that returns Contents cannot do.
  EXPECT_TRUE(tree.has_value());
  auto it = tree->range(KeyRange::all());
  EXPECT_TRUE(it.has_value());
  while (auto item = it->next()) {
    EXPECT_TRUE(item->has_value());
    if (!item->has_value()) break;
    out.emplace(to_vec((*item)->key_bytes()), to_vec((*item)->value_bytes()));
  }
  return out;
}

std::string error_text(const TableError& e) { return e.to_string(); }

// Call it right after fx.commit(): the page count balances only once the replaced pages are
// released, and the checksums must have been filled in by then.
void check_after_commit(TablesFixture& fx, const Model& model) {
  EXPECT_TRUE(fx.tables->verify_checksums().value());
  std::uint64_t base_pages = 0;
  std::set<PageNumber> seen;
  // Collects the pages of the directory and of the tables in one walk. The set catches a page that
  // two owners share, which the sum alone could miss if another page had leaked.
  ASSERT_TRUE(fx.view().visit_all_pages([&](const PagePath& p) -> tl::expected<void, StorageError> {
                EXPECT_TRUE(seen.insert(p.current_page()).second) << "page reached twice: " << p.current_page().debug();
                // A page of order n stands for 2^n base pages, so one of order 2 adds 4. The
                // allocator's count below is in the same unit.
                base_pages += std::uint64_t{1} << p.current_page().page_order;
                return {};
              }).has_value());
  ASSERT_EQ(*fx.mem->count_allocated_pages(), fx.baseline_pages + base_pages) << "pages leaked or lost";
  const TableTree view = fx.view();
  EXPECT_EQ(view.list_tables(TableType::Normal).value(), keys_of(model.normal));
  EXPECT_EQ(view.list_tables(TableType::Multimap).value(),
            std::vector<std::string>(model.multimap.begin(), model.multimap.end()));
  for (const auto& [name, contents] : model.normal) {
    const auto def = view.get_table(name, TableType::Normal, BYTES_TABLE).value();
    ASSERT_TRUE(def.has_value()) << name;
    EXPECT_EQ(def->length(), contents.size()) << name;
    // An empty table may have no root, and then there is no checksum to look at. Where there is
    // one, the placeholder must not have reached the committed directory.
    if (def->root()) {
      EXPECT_NE(def->root()->checksum, DEFERRED_CHECKSUM) << name;
    }
    EXPECT_EQ(read_table(fx, def->root()), contents) << name;
  }
}

// Plays one reproducible run: the seed fixes the whole sequence, and the trace names page size and
// seed on a failure. Each step applies one operation to the store and to the model and compares
// the two answers.
void run_model(std::size_t page_size, std::uint64_t seed, int steps) {
  SCOPED_TRACE("page " + std::to_string(page_size) + " seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  TablesFixture fx(page_size);
  Model model;
  // Few names, so that operations keep hitting the same tables. The list has a name that is a
  // prefix of another, one outside ASCII and the empty name, which is a valid table name here.
  const std::vector<std::string> names{"a", "b", "ab", "users", "\xC3\xA9t\xC3\xA9", "z", "t1", "t2", ""};
  const auto pick = [&] { return names[rng() % names.size()]; };
  for (int step = 0; step < steps; ++step) {
    // Shares in percent, from the bounds below: 40 write, 6 open a multimap table, 12 rename, 10
    // delete, 12 look up, 6 list, 3 flush, 11 commit.
    const auto op = rng() % 100;
    if (op < 40) {
      // Open (or create) a table, change it, close it.
      const std::string name = pick();
      auto opened = fx.tables->get_or_create_table(name, TableType::Normal, BYTES_TABLE);
      if (model.multimap.contains(name)) {
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(error_text(opened.error()), name + " is a multimap table");
        continue;
      }
      ASSERT_TRUE(opened.has_value()) << error_text(opened.error());
      // The subscript adds an empty entry for a table that was just created, so the length check
      // below expects 0 for it.
      Contents& contents = model.normal[name];
      ASSERT_EQ(opened->length, contents.size());
      BtreeMut t = fx.table(*opened);
      const int changes = static_cast<int>(rng() % 40);
      for (int i = 0; i < changes; ++i) {
        // Only 300 keys exist, so over many steps inserts overwrite and removals hit. Removing an
        // absent key must succeed too, and changes neither side.
        const ByteString key = be64(rng() % 300);
        if (rng() % 3 == 0) {
          ASSERT_TRUE(t.remove(as_bytes(key)).has_value());
          contents.erase(key);
        } else {
          // Lengths run from 0 to 119, so empty values are covered.
          ByteString value(rng() % 120, static_cast<std::uint8_t>(rng()));
          ASSERT_TRUE(t.insert(as_bytes(key), as_bytes(value)).has_value());
          contents[key] = value;
        }
      }
      // The directory learns of the new root only through this call. Lookups later in the same
      // transaction are compared with the model before any commit, so a staged root must be
      // visible to them already.
      fx.tables->stage_update_table_root(name, t.get_root(), contents.size());
    } else if (op < 46) {
      const std::string name = pick();
      auto opened = fx.tables->get_or_create_table(name, TableType::Multimap, BYTES_TABLE);
      if (model.normal.contains(name)) {
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(error_text(opened.error()), name + " is not a multimap table");
      } else {
        ASSERT_TRUE(opened.has_value());
        // Nothing here writes into a multimap table, so a reopened one must look just like a new
        // one.
        EXPECT_EQ(*opened, TableRoot{});
        model.multimap.insert(name);
      }
    } else if (op < 58) {
      const std::string from = pick();
      const std::string to = pick();
      const TableType kind = rng() % 4 == 0 ? TableType::Multimap : TableType::Normal;
      auto renamed = fx.tables->rename_table(from, to, kind);
      const bool from_normal = model.normal.contains(from);
      const bool from_multi = model.multimap.contains(from);
      // The chain below fixes which error wins when several apply: wrong type of the source,
      // missing source, wrong type of the target, target taken. Renaming an existing normal "a" to
      // itself passes the first three and must report that 'a' already exists.
      std::string expected;
      if (kind == TableType::Normal && from_multi) expected = from + " is a multimap table";
      else if (kind == TableType::Multimap && from_normal) expected = from + " is not a multimap table";
      else if (!from_normal && !from_multi) expected = "Table '" + from + "' does not exist";
      else if (kind == TableType::Normal && model.multimap.contains(to)) expected = to + " is a multimap table";
      else if (kind == TableType::Multimap && model.normal.contains(to)) expected = to + " is not a multimap table";
      else if (model.has(to)) expected = "Table '" + to + "' already exists";
      if (!expected.empty()) {
        ASSERT_FALSE(renamed.has_value()) << from << " -> " << to;
        EXPECT_EQ(error_text(renamed.error()), expected);
      } else {
        ASSERT_TRUE(renamed.has_value()) << error_text(renamed.error());
        if (from_normal) {
          // The target is known to be absent and different from the source here, so the move
          // overwrites nothing and the erase cannot drop the moved contents.
          model.normal[to] = std::move(model.normal[from]);
          model.normal.erase(from);
        } else {
          model.multimap.erase(from);
          model.multimap.insert(to);
        }
      }
    } else if (op < 68) {
      const std::string name = pick();
      const TableType kind = rng() % 4 == 0 ? TableType::Multimap : TableType::Normal;
      auto deleted = fx.tables->delete_table(name, kind);
      if (kind == TableType::Normal && model.multimap.contains(name)) {
        ASSERT_FALSE(deleted.has_value());
      } else if (kind == TableType::Multimap && model.normal.contains(name)) {
        ASSERT_FALSE(deleted.has_value());
      } else {
        ASSERT_TRUE(deleted.has_value()) << error_text(deleted.error());
        // A missing name is no error but answers false. The model must be asked before the
        // erasures below.
        EXPECT_EQ(*deleted, model.has(name));
        model.normal.erase(name);
        model.multimap.erase(name);
      }
    } else if (op < 80) {
      const std::string name = pick();
      auto def = fx.tables->get_table(name, TableType::Normal, BYTES_TABLE);
      if (model.multimap.contains(name)) {
        ASSERT_FALSE(def.has_value());
        continue;
      }
      ASSERT_TRUE(def.has_value());
      // A missing table is a successful, empty answer; only the wrong type is an error.
      ASSERT_EQ(def->has_value(), model.normal.contains(name));
      if (*def) {
        EXPECT_EQ((*def)->length(), model.normal[name].size());
        EXPECT_EQ(read_table(fx, (*def)->root()), model.normal[name]);
      }
    } else if (op < 86) {
      EXPECT_EQ(fx.tables->list_tables(TableType::Normal).value(), keys_of(model.normal));
    } else if (op < 89) {
      // The commit of the system tables flushes more than once.
      ASSERT_TRUE(fx.tables->flush_table_root_updates().has_value());
    } else {
      fx.commit();
      check_after_commit(fx, model);
    }
    // A failed ASSERT inside a helper leaves only that helper, so the loop asks for failures
    // itself and stops at the first bad step it sees.
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "after step " << step;
      return;
    }
  }
  // The last random steps need not have ended in a commit.
  fx.commit();
  check_after_commit(fx, model);
  // Deleting every table leaves only the directory's own pages, and once
  // the directory is empty too, nothing.
  for (const auto& [name, contents] : model.normal) ASSERT_TRUE(fx.tables->delete_table(name, TableType::Normal).value());
  for (const auto& name : model.multimap) ASSERT_TRUE(fx.tables->delete_table(name, TableType::Multimap).value());
  fx.commit();
  EXPECT_FALSE(fx.root.has_value());
  EXPECT_EQ(*fx.mem->count_allocated_pages(), fx.baseline_pages);
}

class TablesModel : public ::testing::TestWithParam<std::size_t> {};

TEST_P(TablesModel, MatchesAMapOfMapsAcrossCommits) {
#ifdef NDEBUG
  const int seeds = 120;
#else
  const int seeds = 4;  // unoptimised (sanitizer) builds, in bounded time
#endif
  for (int seed = 0; seed < seeds; ++seed) {
    // Adding the page size gives each size its own sequences: seed 1 becomes 105241 for 512 and
    // 108825 for 4096.
    run_model(GetParam(), static_cast<std::uint64_t>(seed) * 104729 + GetParam(), 400);
    if (HasFailure()) return;
  }
}

// At 512 bytes a leaf fills after a few long values, so splits and merges are frequent; 4096 keeps
// many tables within a page or two.
INSTANTIATE_TEST_SUITE_P(PageSizes, TablesModel, ::testing::Values(512, 4096));

}  // namespace
}  // namespace oskel::testing

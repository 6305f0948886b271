// The whole-tree walks of multimap tables through the table of tables: page
// visits with their paths, checksums filled in at commit and verified,
// relocation and statistics; and stored collections no writer produces,
// which every operation and walk answers with Corrupted.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "oskel/multimap_table.hpp"
#include "oskel/tree_store/multimap_format.hpp"
#include "oskel/tree_store/multimap_tree_walks.hpp"
#include "table_tree_fixture.hpp"

namespace oskel::testing {
namespace {

using detail::MultimapTreeMut;
using detail::MultimapValueIter;

std::vector<PagePath> multimap_paths(TransactionalMemory& mem, const std::optional<BtreeHeader>& root) {
  std::vector<PagePath> out;
  auto walked = visit_multimap_pages(root, mem, std::nullopt, std::nullopt, [&](const PagePath& p) {
    out.push_back(p);
    return tl::expected<void, StorageError>();
  });
  EXPECT_TRUE(walked.has_value()) << walked.error().to_string();
  return out;
}

std::vector<ByteString> values_in(const std::shared_ptr<TransactionalMemory>& mem, const std::optional<BtreeHeader>& root,
                                  Bytes key) {
  auto outer = Btree::create(root, page_store::PageHint::None, nullptr, mem, multimap_outer_layout<Bytes>());
  EXPECT_TRUE(outer.has_value());
  auto iter = MultimapValueIter::create(*outer, key, multimap_value_layout<Bytes>(), mem, nullptr,
                                        page_store::PageHint::None);
  EXPECT_TRUE(iter.has_value()) << iter.error().to_string();
  std::vector<ByteString> out;
  while (auto v = iter->next()) out.push_back(to_vec(v->value().bytes()));
  return out;
}

//! A table of tables with the multimap walks, and one byte-string multimap
//! table "m" driven through its untyped write side.
struct MultimapTables : TablesFixture {
  explicit MultimapTables(std::size_t page_size) : TablesFixture(page_size) {
    multimap = multimap_tree_walks();
    tables.reset();
    open();
  }

  MultimapTreeMut table() {
    const auto r = tables->get_or_create_table("m", TableType::Multimap, BYTES_TABLE).value();
    return MultimapTreeMut(r.root, r.length, multimap_outer_layout<Bytes>(), multimap_value_layout<Bytes>(), nullptr,
                           mem, freed, allocated);
  }
  void close(const MultimapTreeMut& t) { tables->stage_update_table_root("m", t.get_root(), t.len()); }
  std::optional<BtreeHeader> root() { return tables->get_table_untyped("m", TableType::Multimap).value()->root(); }

  //! Every page the table of tables reaches, each once.
  std::set<PageNumber> reachable() {
    std::set<PageNumber> out;
    auto walked = tables->visit_all_pages([&](const PagePath& p) -> tl::expected<void, StorageError> {
      EXPECT_TRUE(out.insert(p.current_page()).second) << "visited twice: " << p.current_page().debug();
      return {};
    });
    EXPECT_TRUE(walked.has_value());
    return out;
  }
  //! No page leaked, none released twice: what the store holds beyond its
  //! own pages is exactly what the walks reach.
  void expect_pages_accounted() {
    EXPECT_EQ(*mem->count_allocated_pages(), baseline_pages + reachable().size());
  }
  //! The model's contents, read back through the committed table.
  void expect_contents(const std::map<ByteString, std::set<ByteString>>& model) {
    const auto r = root();
    std::uint64_t values = 0;
    for (const auto& [key, set] : model) {
      EXPECT_EQ(values_in(mem, r, as_bytes(key)), std::vector<ByteString>(set.begin(), set.end()));
      values += set.size();
    }
    EXPECT_EQ(tables->get_table_untyped("m", TableType::Multimap).value()->length(), values);
  }
};

ByteString value_of(std::size_t i, std::size_t length) {
  ByteString v = be64(i);
  v.resize(std::max<std::size_t>(length, 8), static_cast<std::uint8_t>('a' + i % 26));
  return v;
}

//! 512-byte pages (half a page: 256 bytes): of keys 0-31, every fourth holds
//! a set big enough for a value subtree of several levels, the others a few
//! short values inline.
std::map<ByteString, std::set<ByteString>> fill_mixed(MultimapTables& fx) {
  std::map<ByteString, std::set<ByteString>> model;
  auto t = fx.table();
  for (std::uint64_t k = 0; k < 32; ++k) {
    const bool big = k % 4 == 3;
    const std::size_t count = big ? 20 + 15 * (k / 4) : 1 + k % 3;
    for (std::size_t i = 0; i < count; ++i) {
      const ByteString v = value_of(i * 31 + k, big ? 40 : 10);
      EXPECT_FALSE(t.insert(as_bytes(be64(k)), as_bytes(v)).value());
      model[be64(k)].insert(v);
    }
  }
  fx.close(t);
  return model;
}

TEST(MultimapWalksTest, EmptyTable) {
  MultimapTables fx(512);
  auto& mem = *fx.mem;
  EXPECT_TRUE(multimap_paths(mem, std::nullopt).empty());
  EXPECT_TRUE(verify_tree_and_subtree_checksums(std::nullopt, std::nullopt, std::nullopt, mem).value());
  EXPECT_FALSE(finalize_tree_and_subtree_checksums(std::nullopt, std::nullopt, std::nullopt, mem).value().has_value());
  EXPECT_EQ(multimap_btree_stats(std::nullopt, mem, std::nullopt, std::nullopt).value(), TreeStats{});
}

TEST(MultimapWalksTest, AllInlineVisitsExactlyTheOuterTree) {
  MultimapTables fx(512);
  {
    auto t = fx.table();
    for (std::uint64_t k = 0; k < 200; ++k) ASSERT_FALSE(t.insert(as_bytes(be64(k)), as_bytes(be64(k))).value());
    fx.close(t);
  }
  fx.commit();
  const auto root = fx.root();
  std::vector<PageNumber> outer;
  ASSERT_TRUE(UntypedBtree(root, *fx.mem, std::nullopt, std::nullopt)
                  .visit_all_pages([&](const PagePath& p) {
                    outer.push_back(p.current_page());
                    return tl::expected<void, StorageError>();
                  })
                  .has_value());
  std::vector<PageNumber> walked;
  for (const PagePath& p : multimap_paths(*fx.mem, root)) walked.push_back(p.current_page());
  EXPECT_EQ(walked, outer);
  const TreeStats plain = btree_stats(root->root, *fx.mem, std::nullopt, std::nullopt).value();
  const TreeStats stats = multimap_btree_stats(root, *fx.mem, std::nullopt, std::nullopt).value();
  EXPECT_EQ(stats.leaf_page_count, plain.leaf_page_count);
  EXPECT_EQ(stats.branch_page_count, plain.branch_page_count);
  EXPECT_EQ(stats.height, plain.height);
  // Only the values count as stored: 8 bytes each.
  EXPECT_EQ(stats.stored_pair_bytes, 200u * 8);
}

TEST(MultimapWalksTest, OneSubtreeOfOneLeaf) {
  MultimapTables fx(4096);
  const ByteString big(2040, 'v');
  {
    auto t = fx.table();
    ASSERT_FALSE(t.insert(as_bytes(be64(1)), as_bytes(big)).value());
    fx.close(t);
  }
  fx.commit();
  const auto root = fx.root();
  const auto paths = multimap_paths(*fx.mem, root);
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(std::vector<PageNumber>(paths[0].pages().begin(), paths[0].pages().end()), std::vector{root->root});
  ASSERT_EQ(paths[1].pages().size(), 2u);
  EXPECT_EQ(paths[1].pages()[0], root->root);
  const TreeStats stats = multimap_btree_stats(root, *fx.mem, std::nullopt, std::nullopt).value();
  EXPECT_EQ(stats.height, 2u);
  EXPECT_EQ(stats.branch_page_count, 1u);
  EXPECT_EQ(stats.leaf_page_count, 1u);
  EXPECT_EQ(stats.stored_pair_bytes, 2040u);
  // The outer leaf: header, two end offsets, the 8-byte key and the record.
  EXPECT_EQ(stats.overhead_bytes, (4u + 8 + 8 + 33) + (4 + 4 + 0));
  const auto untyped = ReadOnlyUntypedMultimapTable::open(fx.view(), "m", fx.mem).value();
  EXPECT_EQ(untyped.stats().value(), stats);
  EXPECT_EQ(untyped.len(), 1u);
}

TEST(MultimapWalksTest, EveryPageOnceChecksumsAtCommitAndBackToInline) {
  MultimapTables fx(512);
  auto model = fill_mixed(fx);
  fx.commit();
  const auto root = fx.root();
  const auto paths = multimap_paths(*fx.mem, root);
  std::size_t subtree_pages = 0;
  for (const PagePath& p : paths) {
    EXPECT_EQ(p.pages()[0], root->root);
    subtree_pages += p.pages().size() > 3 ? 1 : 0;  // outer height 2 at most here
  }
  EXPECT_GT(subtree_pages, 8u);
  fx.expect_pages_accounted();
  EXPECT_TRUE(fx.tables->verify_checksums().value());
  fx.expect_contents(model);
  const TreeStats stats = multimap_btree_stats(root, *fx.mem, std::nullopt, std::nullopt).value();
  EXPECT_EQ(stats.leaf_page_count + stats.branch_page_count, paths.size());

  // Shrink: every subtree set loses most of its values (returning inline at
  // the first removal that leaves one leaf of less than half a page), every
  // inline key loses all.
  {
    auto t = fx.table();
    for (auto& [key, set] : model) {
      const std::size_t keep = set.size() > 10 ? 2 : 0;
      while (set.size() > keep) {
        const ByteString v = *set.begin();
        ASSERT_TRUE(t.remove(as_bytes(key), as_bytes(v)).value());
        set.erase(set.begin());
      }
    }
    std::erase_if(model, [](const auto& e) { return e.second.empty(); });
    fx.close(t);
  }
  fx.commit();
  fx.expect_pages_accounted();
  EXPECT_TRUE(fx.tables->verify_checksums().value());
  fx.expect_contents(model);
  // Two 40-byte values make a 92-byte image: all inline again, no page but
  // the outer tree's.
  std::size_t outer_pages = 0;
  ASSERT_TRUE(UntypedBtree(fx.root(), *fx.mem, std::nullopt, std::nullopt)
                  .visit_all_pages([&](const PagePath&) {
                    ++outer_pages;
                    return tl::expected<void, StorageError>();
                  })
                  .has_value());
  EXPECT_EQ(multimap_paths(*fx.mem, fx.root()).size(), outer_pages);

  // Grow one set back into a subtree in a transaction of its own and commit:
  // its record carries the subtree's real checksum, and the outer leaf's was
  // computed over that record.
  {
    auto t = fx.table();
    for (std::size_t i = 100; i < 140; ++i) {
      ASSERT_FALSE(t.insert(as_bytes(be64(20)), as_bytes(value_of(i, 40))).value());
      model[be64(20)].insert(value_of(i, 40));
    }
    fx.close(t);
  }
  fx.commit();
  const auto outer = Btree::create(fx.root(), page_store::PageHint::None, nullptr, fx.mem,
                                   multimap_outer_layout<Bytes>())
                         .value();
  const ByteString record = to_vec(outer.get(as_bytes(be64(20))).value()->bytes());
  ASSERT_EQ(record.size(), 33u);
  const BtreeHeader subtree = BtreeHeader::from_le_bytes(record.data() + 1);
  EXPECT_NE(subtree.checksum, DEFERRED_CHECKSUM);
  EXPECT_TRUE(RawBtree(subtree, std::nullopt, std::size_t{0}, *fx.mem).verify_checksum().value());
  EXPECT_TRUE(RawBtree(fx.root(), std::nullopt, std::nullopt, *fx.mem).verify_checksum().value());
  fx.expect_contents(model);
  fx.expect_pages_accounted();

  // Damage in a value subtree's root page, the outer tree intact.
  const auto flip = [&](PageNumber page) {
    auto p = fx.mem->get_page_mut(page);
    ASSERT_TRUE(p.has_value());
    p->memory_mut()[4] ^= 0x01;
  };
  flip(subtree.root);
  EXPECT_TRUE(RawBtree(fx.root(), std::nullopt, std::nullopt, *fx.mem).verify_checksum().value());
  EXPECT_FALSE(verify_tree_and_subtree_checksums(fx.root(), std::nullopt, std::nullopt, *fx.mem).value());
  EXPECT_FALSE(fx.tables->verify_checksums().value());
  flip(subtree.root);
  EXPECT_TRUE(fx.tables->verify_checksums().value());
}

TEST(MultimapWalksTest, RelocationKeepsContents) {
  MultimapTables fx(512);
  const auto model = fill_mixed(fx);
  fx.commit();
  const auto root = fx.root();
  const auto paths = multimap_paths(*fx.mem, root);
  // An outer leaf holding subtree records, moved without any of its subtree
  // pages; and the deepest page of a subtree in another leaf, with its whole
  // path.
  std::optional<PagePath> outer_leaf;
  for (const PagePath& p : paths) {
    const auto page = fx.mem->get_page(p.current_page()).value();
    if (outer_leaf || p.pages().size() != 2 || page.memory()[0] != LEAF) continue;
    if (!parse_subtree_roots(page.memory(), p.current_page(), std::nullopt, std::nullopt).value().empty()) outer_leaf = p;
  }
  ASSERT_TRUE(outer_leaf.has_value());
  std::optional<PagePath> deepest;
  for (const PagePath& p : paths) {
    if (p.pages().size() < 2 || p.pages()[1] == outer_leaf->current_page()) continue;
    if (!deepest || p.pages().size() > deepest->pages().size()) deepest = p;
  }
  ASSERT_TRUE(deepest.has_value());
  ASSERT_GE(deepest->pages().size(), 4u);
  const ByteString leaf_before = to_vec(fx.mem->get_page(outer_leaf->current_page()).value().memory());

  RelocationMap map;
  {
    std::lock_guard lock(fx.allocated->mutex);
    for (const PagePath* path : {&*deepest, &*outer_leaf}) {
      for (const PageNumber old : path->pages()) {
        if (map.contains(old)) continue;
        const std::size_t length = fx.mem->get_page(old).value().memory().size();
        map.emplace(old, fx.mem->allocate(length, fx.allocated->policy)->get_page_number());
      }
    }
  }
  ASSERT_TRUE(fx.tables->relocate_tables(map).has_value());
  EXPECT_EQ(fx.root()->root, map.at(root->root));
  // The outer leaf moved as it was: none of its subtrees moved with it.
  EXPECT_EQ(to_vec(fx.mem->get_page(map.at(outer_leaf->current_page())).value().memory()), leaf_before);
  fx.commit();

  const auto now = fx.reachable();
  for (const auto& [old, target] : map) {
    EXPECT_FALSE(now.contains(old)) << old.debug();
    EXPECT_TRUE(now.contains(target)) << target.debug();
  }
  fx.expect_pages_accounted();
  EXPECT_TRUE(fx.tables->verify_checksums().value());
  fx.expect_contents(model);
  // An empty map moves nothing.
  const auto before = fx.root();
  ASSERT_TRUE(fx.tables->relocate_tables({}).has_value());
  EXPECT_EQ(fx.root(), before);

  // Deleting the table releases all its pages, value subtrees included.
  ASSERT_TRUE(fx.tables->delete_table("m", TableType::Multimap).value());
  fx.commit();
  fx.expect_pages_accounted();
}

//! A raw outer tree holding stored collections no writer produces.
TEST(MultimapWalksTest, DamagedCollectionsAreCorrupted) {
  const auto record_of = [](std::size_t length) {
    ByteString r(length, 0);
    r[0] = 3;
    return r;
  };
  struct Case {
    ByteString stored;
    std::string text;
  };
  const Case cases[] = {
      {{2, 1, 0, 1, 0, 9, 0, 0, 0, 'a'}, "Type byte 2 is neither inline (1) nor subtree (3)"},
      {{7}, "Type byte 7 is neither inline (1) nor subtree (3)"},
      {{}, "Stored value is empty"},
      {record_of(10), "Subtree record of 10 bytes is shorter than 33"},
      {{1, 1, 0}, "Inline set of 2 bytes is shorter than its 4-byte header"},
      {{1, 2, 0, 1, 0, 9, 0, 0, 0, 'a'}, "Inline set has page type 2 instead of 1"},
      {{1, 1, 0, 0, 0}, "Inline set holds no value"},
      {{1, 1, 0, 1, 0, 0xFF, 0, 0, 0, 'a'}, "Value 0 of an inline set of 1 lies outside its 9 bytes"},
      {{1, 1, 0, 2, 0, 13, 0, 0, 0, 12, 0, 0, 0, 'a'}, "Value 1 of an inline set of 2 lies outside its 13 bytes"},
      {{1, 1, 0, 1, 0, 9, 0, 0, 0, 'a', 'x'}, "Inline set of 1 values does not end where its 10 bytes end"},
      {{1, 1, 0, 0xFF, 0xFF}, "Inline set of 65535 values does not end where its 4 bytes end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TreeFixture fx(4096, multimap_outer_layout<Bytes>());
    ASSERT_TRUE(fx.tree.insert(as_bytes(be64(1)), as_bytes(c.stored)).has_value());
    const auto root = fx.tree.get_root();
    const auto expect_corrupted = [&](const StorageError& e) {
      EXPECT_EQ(e.kind(), StorageError::Kind::Corrupted);
      EXPECT_NE(e.to_string().find(c.text), std::string::npos) << e.to_string();
    };
    {
      MultimapTreeMut t(root, 1, multimap_outer_layout<Bytes>(), multimap_value_layout<Bytes>(), nullptr, fx.mem,
                        fx.freed, fx.allocated);
      auto inserted = t.insert(as_bytes(be64(1)), as_bytes(std::string("a")));
      ASSERT_FALSE(inserted.has_value());
      expect_corrupted(inserted.error());
      auto removed = t.remove(as_bytes(be64(1)), as_bytes(std::string("a")));
      ASSERT_FALSE(removed.has_value());
      expect_corrupted(removed.error());
      EXPECT_EQ(t.get_root(), root);
      EXPECT_EQ(t.len(), 1u);
    }
    auto outer = Btree::create(root, page_store::PageHint::None, nullptr, fx.mem, multimap_outer_layout<Bytes>());
    auto iter = MultimapValueIter::create(*outer, as_bytes(be64(1)), multimap_value_layout<Bytes>(), fx.mem, nullptr,
                                          page_store::PageHint::None);
    ASSERT_FALSE(iter.has_value());
    expect_corrupted(iter.error());
    auto walked = visit_multimap_pages(root, *fx.mem, std::nullopt, std::nullopt,
                                       [](const PagePath&) { return tl::expected<void, StorageError>(); });
    ASSERT_FALSE(walked.has_value());
    expect_corrupted(walked.error());
    auto stats = multimap_btree_stats(root, *fx.mem, std::nullopt, std::nullopt);
    ASSERT_FALSE(stats.has_value());
    expect_corrupted(stats.error());
    auto finalized = finalize_tree_and_subtree_checksums(root, std::nullopt, std::nullopt, *fx.mem);
    ASSERT_FALSE(finalized.has_value());
    expect_corrupted(finalized.error());
    const auto hashed =
        UntypedBtreeMut(root, *fx.mem, nullptr, std::nullopt, std::nullopt).finalize_dirty_checksums().value();
    EXPECT_FALSE(verify_tree_and_subtree_checksums(hashed, std::nullopt, std::nullopt, *fx.mem).value());
  }
}

TEST(MultimapWalksTest, ARecordNamingAPageTwiceIsCorrupted) {
  // Two keys whose records name one subtree, and a record naming the outer
  // leaf itself: deleting the table would release a page twice.
  for (const bool self : {false, true}) {
    SCOPED_TRACE(self ? "names the outer leaf" : "names one subtree twice");
    TreeFixture raw(4096, multimap_outer_layout<Bytes>());
    MultimapTreeMut t(std::nullopt, 0, multimap_outer_layout<Bytes>(), multimap_value_layout<Bytes>(), nullptr,
                      raw.mem, raw.freed, raw.allocated);
    ASSERT_FALSE(t.insert(as_bytes(be64(1)), as_bytes(ByteString(2100, 'x'))).value());
    BtreeMut tree(t.get_root(), nullptr, raw.mem, raw.freed, raw.allocated, multimap_outer_layout<Bytes>());
    const ByteString record = to_vec(tree.get(as_bytes(be64(1))).value()->bytes());
    ASSERT_TRUE(tree.insert(as_bytes(be64(2)), as_bytes(record)).has_value());
    if (self) {
      const PageNumber leaf = tree.get_root()->root;
      const auto own = DynamicCollection::subtree_record(BtreeHeader{leaf, 0, 1});
      ASSERT_TRUE(tree.insert(as_bytes(be64(2)), Bytes(own)).has_value());
      ASSERT_EQ(tree.get_root()->root, leaf);
    }
    auto walked = visit_multimap_pages(tree.get_root(), *raw.mem, std::nullopt, std::nullopt,
                                       [](const PagePath&) { return tl::expected<void, StorageError>(); });
    ASSERT_FALSE(walked.has_value());
    EXPECT_NE(walked.error().to_string().find("reached twice"), std::string::npos) << walked.error().to_string();
  }
}

}  // namespace
}  // namespace oskel::testing

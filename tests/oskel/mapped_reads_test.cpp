// Read transactions read committed pages straight from the file mapping:
// the bytes equal the committed ones, pages still in the write buffer come
// from there, growth keeps handed-out addresses valid, and a handle used
// after its transaction ended stops the process.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "database_fixture.hpp"
#include "oskel/db/database.hpp"
#include "oskel/tree_store/btree.hpp"
#include "oskel/tree_store/page_store/file_backend.hpp"

namespace oskel::testing {
namespace {

using tree_store::Btree;
using tree_store::page_store::FileBackend;
using tree_store::page_store::PageHint;

std::string value_of(std::uint64_t k, char tag) { return std::string(300 + k % 500, static_cast<char>(tag + k % 20)); }

std::vector<std::pair<std::uint64_t, std::string>> values(std::uint64_t n, char tag) {
  std::vector<std::pair<std::uint64_t, std::string>> out;
  for (std::uint64_t k = 0; k < n; ++k) out.emplace_back(k * 7919 % n, value_of(k * 7919 % n, tag));
  return out;
}

//! A database file of its own, removed at the end.
struct FileDb {
  std::filesystem::path path = std::filesystem::temp_directory_path() /
                               ("oskel-mapped-" + std::to_string(::getpid()) + "-" +
                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
  FileDb() { std::filesystem::remove(path); }
  ~FileDb() { std::filesystem::remove(path); }
  db::Database open() {
    auto db = db::Database::create(path);
    EXPECT_TRUE(db.has_value()) << db.error().to_string();
    return std::move(*db);
  }
  //! Opens the database with `n` values (tag 'a') committed.
  db::Database open_filled(std::uint64_t n) {
    auto db = open();
    put(db, values(n, 'a'));
    return db;
  }
};

//! The committed tree of VALUES as `reader` sees it, read with `hint`.
Btree values_tree(const ReadTransaction& reader, PageHint hint) {
  auto def = reader.table_tree().get_table("values", tree_store::TableType::Normal, VALUES.types());
  EXPECT_TRUE(def.has_value() && def->has_value());
  auto tree = Btree::create((*def)->root(), hint, nullptr, reader.mem(), layout_of<std::uint64_t, std::string>());
  EXPECT_TRUE(tree.has_value());
  return std::move(*tree);
}

//! Every pair of the tree read with a lease comes from the mapping and equals
//! the same pair read through the cache; answers the number of pairs.
std::size_t expect_mapped_equals_cached(const ReadTransaction& reader) {
  auto& mem = *reader.mem();
  auto lease = mem.begin_snapshot_reads();
  const Btree mapped = values_tree(reader, PageHint::snapshot(lease.ref()));
  const Btree cached = values_tree(reader, PageHint::None);
  auto a = mapped.range(KeyRange::all());
  auto b = cached.range(KeyRange::all());
  EXPECT_TRUE(a.has_value() && b.has_value());
  std::size_t n = 0;
  while (true) {
    auto x = a->next();
    auto y = b->next();
    EXPECT_EQ(x.has_value(), y.has_value());
    if (!x || !y) break;
    EXPECT_TRUE(x->has_value() && y->has_value());
    EXPECT_TRUE((*x)->page().mapped());
    EXPECT_FALSE((*y)->page().mapped());
    EXPECT_TRUE(std::ranges::equal((*x)->key_bytes(), (*y)->key_bytes()));
    EXPECT_TRUE(std::ranges::equal((*x)->value_bytes(), (*y)->value_bytes()));
    ++n;
  }
  mem.end_snapshot_reads(std::move(lease));
  return n;
}

TEST(MappedReads, ReaderPagesComeFromTheMappingAndEqualTheCommittedBytes) {
  FileDb file;
  auto db = file.open();
  const auto written = values(400, 'a');
  put(db, written);
  auto reader = db.begin_read();
  ASSERT_TRUE(reader.has_value());
  for (const auto& [k, v] : written) ASSERT_EQ(get(*reader, k), v) << k;
  EXPECT_EQ(expect_mapped_equals_cached(*reader), written.size());
}

TEST(MappedReads, NonDurableCommitIsReadByALaterReader) {
  FileDb file;
  auto db = file.open_filled(300);
  const auto pending = values(300, 'A');
  put(db, pending, CommitDurability::NoSync);

  // A write transaction with pages of its own in the write buffer runs
  // beside the reader and is never seen by it.
  auto writer = db.begin_write();
  ASSERT_TRUE(writer.has_value());
  {
    auto table = writer->open_table(VALUES);
    ASSERT_TRUE(table.has_value());
    for (std::uint64_t k = 0; k < 300; ++k) ASSERT_TRUE(table->insert(k, std::string(50, 'z')).has_value());
  }
  auto reader = db.begin_read();
  ASSERT_TRUE(reader.has_value());
  for (const auto& [k, v] : pending) ASSERT_EQ(get(*reader, k), v) << k;
  EXPECT_EQ(expect_mapped_equals_cached(*reader), pending.size());
  EXPECT_TRUE(writer->abort().has_value());
}

// A page the write buffer still holds is served from there even when a
// leased read asks for it, never from the file's stale bytes.
TEST(MappedReads, PendingPageIsServedFromTheWriteBuffer) {
  FileDb file;
  auto db = file.open_filled(10);
  auto reader = db.begin_read();
  ASSERT_TRUE(reader.has_value());
  auto& mem = *reader->mem();
  auto tracker = tree_store::page_store::PageTrackerPolicy::ignore();
  std::optional<tree_store::page_store::PageNumber> allocated;
  {
    auto page = mem.allocate(mem.get_page_size(), tracker);
    ASSERT_TRUE(page.has_value());
    std::ranges::fill(page->memory_mut(), std::uint8_t{0x5a});
    allocated = page->get_page_number();
  }  // back to the write buffer, not yet written to the file
  const auto number = *allocated;

  auto lease = mem.begin_snapshot_reads();
  auto read = mem.get_page_extended(number, PageHint::snapshot(lease.ref()));
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->mapped());
  EXPECT_TRUE(std::ranges::all_of(read->memory(), [](std::uint8_t x) { return x == 0x5a; }));
  mem.end_snapshot_reads(std::move(lease));
  mem.free(number, tracker);
}

// Growth while a reader holds a value: the file grows by many pages and the
// value's bytes stay what they were; a remap past the mapping's end keeps
// the old mapping's addresses readable.
TEST(MappedReads, GrowthAndRemapKeepHeldBytesValid) {
  FileDb file;
  {
    auto db = file.open_filled(50);
    auto reader = db.begin_read();
    ASSERT_TRUE(reader.has_value());
    auto table = reader->open_table(VALUES);
    ASSERT_TRUE(table.has_value());
    auto held = table->get(7);
    ASSERT_TRUE(held.has_value() && held->has_value());
    const auto len_before = std::filesystem::file_size(file.path);
    for (int round = 0; round < 4; ++round) put(db, values(600, static_cast<char>('b' + round)));
    EXPECT_GT(std::filesystem::file_size(file.path), len_before);
    const auto bytes = (*held)->bytes();
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), value_of(7, 'a'));
  }

  const auto path = file.path.string() + ".raw";
  auto backend = FileBackend::create(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
  ASSERT_TRUE(backend.has_value());
  ASSERT_TRUE((*backend)->set_len(4096));
  ASSERT_TRUE((*backend)->write(0, std::vector<std::uint8_t>(4096, 0x42)));
  const std::uint8_t* first = (*backend)->mapped(0, 4096);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ((*backend)->mapped(4096, 1), nullptr) << "past the end of the file";
  const std::uint64_t big = (std::uint64_t{1} << 30) + 8192;  // beyond the first mapping: a remap
  ASSERT_TRUE((*backend)->set_len(big));
  const std::uint8_t* tail = (*backend)->mapped(big - 4096, 4096);
  ASSERT_NE(tail, nullptr);
  EXPECT_TRUE(std::all_of(tail, tail + 4096, [](std::uint8_t x) { return x == 0; }));
  EXPECT_TRUE(std::all_of(first, first + 4096, [](std::uint8_t x) { return x == 0x42; }));
  EXPECT_EQ((*backend)->mapped(0, 4096)[0], 0x42);
  backend->reset();
  std::filesystem::remove(path);
}

TEST(MappedReadsDeathTest, HandleUsedAfterItsTransactionEndedStopsTheProcess) {
  FileDb file;
  auto db = file.open_filled(20);
  // With `next_reader`, a new read transaction runs on the same thread when
  // the stale handle is used: it takes over the ended lease's slot, and the
  // handle must still see that its own lease is over.
  const auto use_after_end = [&](bool next_reader) {
    std::optional<AccessGuard> kept;
    {
      auto reader = db.begin_read();
      auto table = reader->open_table(VALUES);
      auto found = table->get(3);
      kept.emplace(std::move(**found));
      const auto bytes = kept->bytes();  // fine while the transaction runs
      if (bytes.empty()) std::abort();
    }
    std::optional<ReadTransaction> later;
    if (next_reader) {
      later.emplace(std::move(*db.begin_read()));
      if (get(*later, 3) != value_of(3, 'a')) std::abort();
    }
    (void)kept->bytes();
  };
  EXPECT_DEATH(use_after_end(false), "page handle used after its read transaction ended");
  EXPECT_DEATH(use_after_end(true), "page handle used after its read transaction ended");
}

}  // namespace
}  // namespace oskel::testing

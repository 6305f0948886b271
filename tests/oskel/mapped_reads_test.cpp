// Read transactions read committed pages straight from the file mapping:
// the bytes equal the committed ones, pages still in the write buffer come
// from there, growth keeps handed-out addresses valid, and a handle used
// after its transaction ended stops the process. What reads keep mapped
// stays within the configured bound, and pages let go while readers hold
// them read the same bytes again.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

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
  //! Opens the file with `builder`'s settings.
  db::Database open_with(const db::Builder& builder) {
    auto db = builder.create(path);
    EXPECT_TRUE(db.has_value()) << db.error().to_string();
    return std::move(*db);
  }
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

constexpr std::uint64_t MIB = std::uint64_t{1} << 20;
constexpr std::uint64_t SPAN = tree_store::page_store::FileBackend::SPAN_BYTES;

//! How much of the file at `path` is mapped into this process now: the
//! resident pages of its mappings, as /proc/self/smaps counts them. (Not
//! mincore, which tells what the system's file cache holds.)
std::uint64_t mapped_resident_bytes(const std::filesystem::path& path) {
  std::ifstream in("/proc/self/smaps");
  const std::string suffix = " " + path.string();
  std::string line;
  bool ours = false;
  std::uint64_t kib = 0;
  while (std::getline(in, line)) {
    const std::string first = line.substr(0, line.find(' '));
    const bool heading = first.find('-') != std::string::npos &&
                         std::ranges::all_of(first, [](char c) { return c == '-' || std::isxdigit(c) != 0; });
    if (heading) {
      ours = line.ends_with(suffix);
    } else if (ours && line.starts_with("Rss:")) {
      kib += std::stoull(line.substr(4));
    }
  }
  return kib * 1024;
}

//! A value that names its key and version and whose every byte follows from
//! them, so a read of the wrong bytes (zeros, another page) is seen.
std::string stamped(std::uint64_t key, std::uint64_t version, std::size_t len = 32 * 1024) {
  std::string out(len, '\0');
  std::memcpy(out.data(), &key, 8);
  std::memcpy(out.data() + 8, &version, 8);
  // Byte i is (key * 31 + version * 17 + i) mod 256: a period of 256 bytes.
  for (std::size_t i = 16; i < len && i < 16 + 256; ++i) {
    out[i] = static_cast<char>((key * 31 + version * 17 + i) & 0xff);
  }
  for (std::size_t i = 16 + 256; i < len; i += 256) {
    std::memcpy(out.data() + i, out.data() + 16, std::min<std::size_t>(256, len - i));
  }
  return out;
}

//! The version of a value made by `stamped` for `key`; nothing when any
//! byte is not the one `stamped` wrote.
std::optional<std::uint64_t> stamp_of(std::uint64_t key, std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 16) return std::nullopt;
  std::uint64_t version = 0;
  std::memcpy(&version, bytes.data() + 8, 8);
  const std::string expected = stamped(key, version, bytes.size());
  if (!std::ranges::equal(bytes, expected, [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); })) {
    return std::nullopt;
  }
  return version;
}

// Every page read through the mapping used to stay mapped, so a process
// that read a large file held all of it in its resident memory beside its
// caches. Each case reads a file many times the bound through many read
// transactions and samples what is mapped after each.
TEST(MappedReads, WhatReadsKeepMappedStaysWithinTheBound) {
  constexpr std::uint64_t KEYS = 640;  // 20 MiB of values
  FileDb file;
  {
    db::Builder builder;
    builder.read_cache_size_bytes = MIB;
    builder.write_cache_size_bytes = 4 * MIB;
    auto db = file.open_with(builder);
    std::vector<std::pair<std::uint64_t, std::string>> all;
    for (std::uint64_t k = 0; k < KEYS; ++k) all.emplace_back(k, stamped(k, 0));
    put(db, all, CommitDurability::NoSync);
  }
  ASSERT_GT(std::filesystem::file_size(file.path), 18 * MIB);

  struct Case {
    const char* name;
    std::size_t read_cache;
    std::optional<std::size_t> mapped;
    std::uint64_t bound;  // what may stay mapped: the bound in whole spans
  };
  const Case cases[] = {
      {"below one span: one span", MIB, 0, SPAN},
      {"three spans", MIB, 3 * SPAN, 3 * SPAN},
      {"unset: the read cache's size", 4 * MIB, std::nullopt, 4 * MIB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db::Builder builder;
    builder.read_cache_size_bytes = c.read_cache;
    builder.mapped_size_bytes = c.mapped;
    auto db = file.open_with(builder);
    std::uint64_t peak = 0;
    // Strided, so that each transaction reads pages all over the file.
    for (std::uint64_t start = 0; start < 20; ++start) {
      auto reader = db.begin_read();
      ASSERT_TRUE(reader.has_value());
      for (std::uint64_t k = start; k < KEYS; k += 20) {
        const auto value = get(*reader, k);
        ASSERT_TRUE(value.has_value()) << k;
        ASSERT_EQ(*value, stamped(k, 0)) << k;
      }
      peak = std::max(peak, mapped_resident_bytes(file.path));
    }
    // A page held across a drop may map its span again: one span more.
    EXPECT_LE(peak, c.bound + SPAN) << "peak " << peak / 1024 << " KiB";
    EXPECT_GT(peak, 0U) << "reads came from the mapping";
  }
}

// Pages are let go while readers hold addresses in them and a writer
// commits: every value read in place, also one held across drops,
// must keep its committed bytes.
TEST(MappedReads, PagesLetGoUnderReadersAndAWriterReadTheSameBytes) {
  constexpr std::uint64_t KEYS = 640;  // 20 MiB of values
  constexpr std::uint64_t GENERATION = ~std::uint64_t{0};  // the key holding the last commit's version
  FileDb file;
  db::Builder builder;
  builder.read_cache_size_bytes = MIB;
  builder.write_cache_size_bytes = 4 * MIB;
  builder.mapped_size_bytes = 0;  // one span: most reads use pread, and a drop comes every 16 MiB of them
  auto db = file.open_with(builder);
  {
    std::vector<std::pair<std::uint64_t, std::string>> all;
    for (std::uint64_t k = 0; k < KEYS; ++k) all.emplace_back(k, stamped(k, 0));
    all.emplace_back(GENERATION, stamped(GENERATION, 0, 64));
    put(db, all, CommitDurability::NoSync);
  }

  std::atomic<bool> writing{true};
  std::atomic<std::uint64_t> reads{0};
  std::atomic<std::uint64_t> peak{0};
  std::thread writer([&] {
    for (std::uint64_t version = 1; version <= 20; ++version) {
      std::vector<std::pair<std::uint64_t, std::string>> changed;
      for (std::uint64_t k = version % 13; k < KEYS; k += 13) changed.emplace_back(k, stamped(k, version));
      changed.emplace_back(GENERATION, stamped(GENERATION, version, 64));
      put(db, changed, CommitDurability::NoSync);
    }
    writing = false;
  });
  std::vector<std::thread> readers;
  for (std::uint64_t r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      for (std::uint64_t pass = 0; writing || pass < 3; ++pass) {
        auto reader = db.begin_read();
        ASSERT_TRUE(reader.has_value());
        auto table = reader->open_table(VALUES);
        ASSERT_TRUE(table.has_value());
        const auto generation = get(*reader, GENERATION);
        ASSERT_TRUE(generation.has_value());
        const auto committed = stamp_of(GENERATION, std::span(reinterpret_cast<const std::uint8_t*>(generation->data()),
                                                               generation->size()));
        ASSERT_TRUE(committed.has_value());
        // Held in place for the whole pass, across the drops its reads make.
        const std::uint64_t held_key = (pass * 7 + r) % KEYS;
        auto held = table->get(held_key);
        ASSERT_TRUE(held.has_value() && held->has_value());
        const auto held_bytes = (*held)->bytes();
        const std::string held_copy(held_bytes.begin(), held_bytes.end());
        for (std::uint64_t k = (pass + r) % 11; k < KEYS; k += 11) {
          auto found = table->get(k);
          ASSERT_TRUE(found.has_value() && found->has_value()) << k;
          const auto version = stamp_of(k, (*found)->bytes());
          ASSERT_TRUE(version.has_value()) << "key " << k << " read other bytes than its own";
          ASSERT_LE(*version, *committed) << k;
          ++reads;
        }
        ASSERT_TRUE(std::ranges::equal((*held)->bytes(), held_copy,
                                       [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }))
            << "held key " << held_key;
        ASSERT_TRUE(stamp_of(held_key, (*held)->bytes()).has_value());
      }
    });
  }
  while (writing) {
    peak = std::max(peak.load(), mapped_resident_bytes(file.path));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_GT(reads.load(), 3 * KEYS / 11);
  // What may stay mapped: the bound, the span each of the four threads is
  // reading, and the spans of the two values each reader holds across a
  // drop. Without the drops the readers' passes map every value.
  EXPECT_LE(peak.load(), (1 + 4 + 3 * 2) * SPAN) << "peak " << peak.load() / 1024 << " KiB";
}

// The backend alone, with room for one span: readers hold addresses from
// `mapped` across many drops, copy pages in and out of the admitted span,
// while a writer grows and shrinks the file's tail beyond what they read.
// Every byte read, in place or copied, must be the file's.
TEST(MappedReads, BackendDropsLeaveEveryReadTheFileBytes) {
  constexpr std::uint64_t PAGE = 4096;
  constexpr std::uint64_t PAGES = 8192;  // 32 MiB read by the readers
  const auto byte_of = [](std::uint64_t page, std::uint64_t i) {
    return static_cast<std::uint8_t>((page * 131 + i * 7 + (i >> 8)) & 0xff);
  };
  const auto is_page = [&](std::uint64_t page, const std::uint8_t* bytes) {
    for (std::uint64_t i = 0; i < PAGE; ++i) {
      if (bytes[i] != byte_of(page, i)) return false;
    }
    return true;
  };
  FileDb file;
  auto backend = FileBackend::create(::open(file.path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600), 0);
  ASSERT_TRUE(backend.has_value());
  FileBackend& b = **backend;
  ASSERT_TRUE(b.set_len(PAGES * PAGE));  // mapped from the start
  {
    std::vector<std::uint8_t> chunk(256 * PAGE);
    for (std::uint64_t first = 0; first < PAGES; first += 256) {
      for (std::uint64_t p = 0; p < 256; ++p) {
        for (std::uint64_t i = 0; i < PAGE; ++i) chunk[p * PAGE + i] = byte_of(first + p, i);
      }
      ASSERT_TRUE(b.write(first * PAGE, chunk));
    }
  }

  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> wrong{0};
  std::atomic<std::uint64_t> in_place{0};
  std::thread writer([&] {
    const std::vector<std::uint8_t> tail(64 * PAGE, 0x77);
    while (!done) {
      if (!b.write(PAGES * PAGE, tail) || !b.set_len(PAGES * PAGE)) ++wrong;
    }
  });
  std::vector<std::thread> readers;
  for (std::uint64_t r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      std::vector<std::uint8_t> copy(PAGE);
      std::vector<std::pair<std::uint64_t, const std::uint8_t*>> held;
      std::uint64_t page = r;
      for (int i = 0; i < 20000; ++i) {
        page = (page * 6364136223846793005ULL + 1442695040888963407ULL) % PAGES;
        if (const std::uint8_t* at = b.mapped(page * PAGE, PAGE)) {
          ++in_place;
          if (!is_page(page, at)) ++wrong;
          if (held.size() < 8) held.emplace_back(page, at);
        } else if (!b.read_into(page * PAGE, copy) || !is_page(page, copy.data())) {
          ++wrong;
        }
        if (i % 512 == 0) {
          for (const auto& [p, at] : held) {
            if (!is_page(p, at)) ++wrong;
          }
        }
      }
      for (const auto& [p, at] : held) {
        if (!is_page(p, at)) ++wrong;
      }
    });
  }
  for (auto& t : readers) t.join();
  done = true;
  writer.join();
  EXPECT_EQ(wrong.load(), 0U);
  EXPECT_GT(in_place.load(), 0U);
  EXPECT_GE(b.drops(), 5U);
}

// Every read past the bound used to let go of every mapped page: with room
// for two spans, each pass over a file of sixteen dropped the mapping eight
// times and faulted the same pages back in. Reads past the room now use
// pread, and the pages are let go once such reads add up to eight times the
// bound; meanwhile no more than the room is mapped.
TEST(MappedReads, ReadsPastTheRoomUsePreadAndDropOncePerEightTimesTheBound) {
  constexpr std::uint64_t PAGE = 4096;
  constexpr std::uint64_t ROOM = 2 * SPAN;
  constexpr std::uint64_t PAGES = 16 * SPAN / PAGE;
  const auto fill = [](std::uint64_t page, std::span<std::uint8_t> out) {
    for (std::uint64_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>((page * 131 + i * 7) & 0xff);
  };
  FileDb file;
  auto backend = FileBackend::create(::open(file.path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600), ROOM);
  ASSERT_TRUE(backend.has_value());
  FileBackend& b = **backend;
  ASSERT_TRUE(b.set_len(PAGES * PAGE));
  std::vector<std::uint8_t> expected(PAGE);
  for (std::uint64_t page = 0; page < PAGES; ++page) {
    fill(page, expected);
    ASSERT_TRUE(b.write(page * PAGE, expected));
  }

  std::uint64_t in_place = 0;
  std::uint64_t read_apart = 0;
  std::vector<std::uint8_t> copy(PAGE);
  for (int pass = 0; pass < 4; ++pass) {
    SCOPED_TRACE(pass);
    for (std::uint64_t page = 0; page < PAGES; ++page) {
      fill(page, expected);
      if (const std::uint8_t* at = b.mapped(page * PAGE, PAGE)) {
        ++in_place;
        ASSERT_TRUE(std::equal(expected.begin(), expected.end(), at)) << page;
      } else {
        ASSERT_TRUE(b.read_into(page * PAGE, copy));
        ASSERT_EQ(copy, expected) << page;
        read_apart += PAGE;
      }
    }
    EXPECT_LE(mapped_resident_bytes(file.path), ROOM);
  }
  EXPECT_GT(in_place, 0U);
  EXPECT_GT(read_apart, 0U);
  EXPECT_GE(b.drops(), 1U) << "the room is given to other spans again";
  EXPECT_LE(b.drops(), read_apart / (8 * ROOM));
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

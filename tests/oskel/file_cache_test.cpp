// What the engine leaves of the system's cache of its file, and how it reads
// the file into it. The cache is the system's and outlives the process: an
// open keeps what it holds of the file, whether the file was closed cleanly
// or left by a crash, and reads none of it from the disk again. A walk of
// the whole file (the repair after a crash, the integrity check) reads what
// is missing in large pieces, not page by page where its trees lead, and
// leaves each page it brought in as a block of its own, so that a later
// write of one page dirties that page alone.
//
// The figures come from the kernel: mincore() of a mapping of the file for
// what is cached, /proc/self/io for what was read from the disk and written,
// getrusage() for the page faults that waited for the disk. A file system
// that keeps every file in memory whatever the advice (tmpfs) shows none of
// this, and the cases are skipped there.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "database_fixture.hpp"
#include "oskel/db/database.hpp"
#include "oskel/tree_store/page_store/file_backend.hpp"
#include "write_counts.hpp"

namespace oskel::testing {
namespace {

constexpr std::size_t SYSTEM_PAGE = 4096;

//! The file's pages the system's cache holds now, and all its pages.
struct Residency {
  std::size_t cached = 0;
  std::size_t pages = 0;
};

Residency residency(const std::filesystem::path& path) {
  Residency r;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return r;
  const auto len = static_cast<std::size_t>(std::filesystem::file_size(path));
  r.pages = (len + SYSTEM_PAGE - 1) / SYSTEM_PAGE;
  void* base = len == 0 ? MAP_FAILED : ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (base == MAP_FAILED) return r;
  std::vector<unsigned char> in(r.pages);
  if (::mincore(base, len, in.data()) == 0) {
    for (const unsigned char page : in) r.cached += page & 1;
  }
  ::munmap(base, len);
  return r;
}

//! Makes the file durable and lets the system's cache of it go.
void drop_cached(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::fsync(fd), 0);
  EXPECT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
  ::close(fd);
}

//! Reads the whole file, so that the system's cache holds it.
void read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> piece(1 << 20);
  while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
  }
}

//! Whether the cache of a file in `dir` can be seen and let go: a file
//! written, synced and advised away must leave the cache.
bool cache_can_be_dropped(const std::filesystem::path& dir) {
  const auto path = dir / ("oskel-cache-probe-" + std::to_string(::getpid()));
  {
    std::ofstream out(path, std::ios::binary);
    out << std::string(256 * 1024, 'x');
  }
  const std::size_t written = residency(path).cached;
  drop_cached(path);
  const std::size_t dropped = residency(path).cached;
  std::filesystem::remove(path);
  return written > 0 && dropped == 0;
}

//! What this process has read: bytes fetched from the disk, read system
//! calls, and page faults that waited for the disk.
struct Reads {
  std::uint64_t read_bytes = 0;
  std::uint64_t syscalls = 0;
  std::uint64_t major_faults = 0;
};

Reads reads_so_far() {
  Reads r;
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "read_bytes:") r.read_bytes = value;
    if (key == "syscr:") r.syscalls = value;
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  r.major_faults = static_cast<std::uint64_t>(usage.ru_majflt);
  return r;
}

//! How a test comes to its file: closed cleanly, or as a crash leaves it.
enum class Left { Closed, Crashed };

//! The running test's name, fit for a file name.
std::string test_name() {
  std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::ranges::replace(name, '/', '-');
  return name;
}

//! A database file of 4,000 values of 300 to 600 bytes in four durable
//! commits, in the
//! system's temporary directory, removed at the end.
struct CacheFile {
  std::filesystem::path dir = std::filesystem::temp_directory_path();
  std::filesystem::path path = dir / ("oskel-file-cache-" + std::to_string(::getpid()) + "-" + test_name());
  std::filesystem::path image = path.string() + ".open";
  int repairs = 0;

  CacheFile() { remove(); }
  ~CacheFile() { remove(); }
  void remove() {
    std::filesystem::remove(path);
    std::filesystem::remove(image);
  }

  //! Writes the values; `Crashed` leaves at `path` the file as it was while
  //! the database was open after its last durable commit, which is what a
  //! kill leaves.
  void make(Left left) {
    {
      auto db = db::Database::create(left == Left::Crashed ? image : path);
      ASSERT_TRUE(db.has_value()) << db.error().to_string();
      for (std::uint64_t commit = 0; commit < 4; ++commit) {
        std::vector<std::pair<std::uint64_t, std::string>> values;
        for (std::uint64_t k = 0; k < 1000; ++k) {
          const std::uint64_t key = (commit * 1000 + k) * 7919 % 4000;
          values.emplace_back(key, std::string(300 + key % 300, static_cast<char>('a' + key % 26)));
        }
        put(*db, values);
      }
      if (left == Left::Crashed) std::filesystem::copy_file(image, path);
    }
    std::filesystem::remove(image);
    // Durable, as the system makes a file's pages some seconds after they
    // were written: only then may the cache let them go.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::fsync(fd), 0);
    ::close(fd);
  }

  tl::expected<db::Database, DatabaseError> open() {
    db::Builder builder;
    builder.repair_callback = [this](db::RepairSession&) { ++repairs; };
    return builder.create(path);
  }
};

const char* name_of(Left left) { return left == Left::Closed ? "closed cleanly" : "left by a crash"; }

class OpenOfACachedFile : public ::testing::TestWithParam<Left> {};

// The open drops nothing of what the system caches of the file, and reads
// nothing of it from the disk: the repair after a crash walks the cached
// pages.
TEST_P(OpenOfACachedFile, KeepsTheCacheAndReadsNothingFromTheDisk) {
  CacheFile file;
  if (!cache_can_be_dropped(file.dir)) {
    GTEST_SKIP() << "the system keeps files in " << file.dir << " in memory whatever the advice: nothing to see";
  }
  ASSERT_NO_FATAL_FAILURE(file.make(GetParam()));
  read_whole(file.path);
  const Residency before = residency(file.path);
  if (before.cached != before.pages) {
    GTEST_SKIP() << "the system cached " << before.cached << " of the file's " << before.pages
                 << " pages just read: no room to see what the open keeps";
  }
  const Reads reads_before = reads_so_far();
  {
    auto db = file.open();
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    const Reads reads_after = reads_so_far();
    EXPECT_EQ(file.repairs > 0, GetParam() == Left::Crashed) << name_of(GetParam());
    const Residency after = residency(file.path);
    EXPECT_EQ(after.cached, after.pages) << "the open of a file " << name_of(GetParam()) << " let "
                                         << after.pages - after.cached << " of its " << after.pages
                                         << " cached pages go";
    EXPECT_LE(reads_after.read_bytes - reads_before.read_bytes, before.pages * SYSTEM_PAGE / 16)
        << "the open of a file " << name_of(GetParam()) << " read again from the disk what the system held";
  }
}

INSTANTIATE_TEST_SUITE_P(FileCache, OpenOfACachedFile, ::testing::Values(Left::Closed, Left::Crashed),
                         [](const auto& info) { return info.param == Left::Closed ? "Closed" : "Crashed"; });

//! A walk of the whole file: the repair at the open of a file a crash left,
//! or the integrity check of an open database.
enum class Walk { RepairAfterACrash, IntegrityCheck };

class WalkOfAnUncachedFile : public ::testing::TestWithParam<Walk> {};

// From a cold cache, the walk reads the file in large pieces: far fewer
// reads that wait for the disk (read calls, page faults that read) than the
// file has pages, where a walk page by page makes one for each. Then each
// page it brought in is a block of its own: one-page writes at pages spread
// over the file dirty one page each.
TEST_P(WalkOfAnUncachedFile, ReadsInLargePiecesAndCachesEachPageAlone) {
  CacheFile file;
  if (!cache_can_be_dropped(file.dir)) {
    GTEST_SKIP() << "the system keeps files in " << file.dir << " in memory whatever the advice: nothing to see";
  }
  const bool repair = GetParam() == Walk::RepairAfterACrash;
  ASSERT_NO_FATAL_FAILURE(file.make(repair ? Left::Crashed : Left::Closed));
  std::optional<db::Database> db;
  if (!repair) {
    auto opened = file.open();
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    db.emplace(std::move(*opened));
  }
  // What the open database maps stays cached: a few pages.
  ASSERT_NO_FATAL_FAILURE(drop_cached(file.path));
  const Residency cold = residency(file.path);
  ASSERT_LE(cold.cached, cold.pages / 4);
  const std::size_t uncached = cold.pages - cold.cached;

  const Reads before = reads_so_far();
  if (repair) {
    auto opened = file.open();
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    db.emplace(std::move(*opened));
    EXPECT_GT(file.repairs, 0) << "the open of a file left by a crash did not repair it";
  } else {
    auto checked = db->check_integrity();
    ASSERT_TRUE(checked.has_value()) << checked.error().to_string();
    EXPECT_TRUE(*checked);
  }
  const Reads after = reads_so_far();
  const std::uint64_t waits = (after.syscalls - before.syscalls) + (after.major_faults - before.major_faults);
  RecordProperty("reads", std::to_string(after.read_bytes - before.read_bytes) + " bytes from the disk in " +
                              std::to_string(after.syscalls - before.syscalls) + " read calls and " +
                              std::to_string(after.major_faults - before.major_faults) + " page faults");
  // 64 KiB a read on average at least; page by page is 4 KiB.
  EXPECT_LE(waits, uncached / 16) << "the walk read " << uncached << " uncached pages in " << waits
                                  << " reads that waited for the disk";
  db.reset();

  const std::filesystem::path dir = counted_directory();
  if (dir.empty() || dir != file.dir) return;  // writes are not counted here: nothing more to see
  const int fd = ::open(file.path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::fsync(fd), 0);
  constexpr std::size_t kWrites = 64;
  const std::string page(SYSTEM_PAGE, 'w');
  const WriteCounts written_before = write_counts_so_far();
  for (std::size_t i = 0; i < kWrites; ++i) {
    const std::size_t at = (i * 7919 + 13) % cold.pages;
    ASSERT_EQ(::pwrite(fd, page.data(), page.size(), static_cast<off_t>(at * SYSTEM_PAGE)),
              static_cast<ssize_t>(page.size()));
  }
  ASSERT_EQ(::fdatasync(fd), 0);
  const WriteCounts written_after = write_counts_so_far();
  ::close(fd);
  RecordProperty("dirtied", std::to_string(written_after.write_bytes - written_before.write_bytes) + " bytes for " +
                                std::to_string(kWrites) + " one-page writes");
  EXPECT_LE(written_after.write_bytes - written_before.write_bytes, kWrites * SYSTEM_PAGE)
      << kWrites << " one-page writes after the walk dirtied more than their pages";
}

INSTANTIATE_TEST_SUITE_P(FileCache, WalkOfAnUncachedFile,
                         ::testing::Values(Walk::RepairAfterACrash, Walk::IntegrityCheck),
                         [](const auto& info) {
                           return info.param == Walk::RepairAfterACrash ? "RepairAfterACrash" : "IntegrityCheck";
                         });

//! Where a read of one page that misses the cache goes.
enum class Path { Mapping, Descriptor };

class ReadThatMissesTheCache : public ::testing::TestWithParam<Path> {};

// A read of one page that misses the cache asks for what is around it: a
// read through the mapping the whole span it admits, one through the
// descriptor the window around it. The kernel reads neither ahead (that
// would make blocks of many pages), so it is asked for; what comes in is
// still a block of one page each, which a later one-page write dirties
// alone.
TEST_P(ReadThatMissesTheCache, AsksForWhatIsAroundItAsSinglePageBlocks) {
  using tree_store::page_store::FileBackend;
  CacheFile file;
  if (!cache_can_be_dropped(file.dir)) {
    GTEST_SKIP() << "the system keeps files in " << file.dir << " in memory whatever the advice: nothing to see";
  }
  constexpr std::uint64_t kFile = 8 * FileBackend::SPAN_BYTES;
  {
    std::ofstream out(file.path, std::ios::binary);
    const std::string piece(1 << 20, 'f');
    for (std::uint64_t at = 0; at < kFile; at += piece.size()) out << piece;
  }
  ASSERT_NO_FATAL_FAILURE(drop_cached(file.path));
  // One span of the mapping at most: the first read takes it, later ones
  // elsewhere go through the descriptor.
  auto backend = FileBackend::create(::open(file.path.c_str(), O_RDWR | O_CLOEXEC), FileBackend::SPAN_BYTES);
  ASSERT_TRUE(backend.has_value());
  std::vector<std::uint8_t> page(SYSTEM_PAGE);
  const bool mapped = GetParam() == Path::Mapping;
  if (!mapped) ASSERT_TRUE((*backend)->read_into(0, page).has_value());
  const std::uint64_t at = kFile / 2 + 5 * SYSTEM_PAGE;
  const Reads before = reads_so_far();
  ASSERT_TRUE((*backend)->read_into(at, page).has_value());
  ASSERT_TRUE((*backend)->mapped(at, page.size()) != nullptr || !mapped);
  const Reads after = reads_so_far();
  if (after.read_bytes == before.read_bytes) GTEST_SKIP() << "reads from the disk are not counted here";
  RecordProperty("asked for", std::to_string(after.read_bytes - before.read_bytes) + " bytes");
  // At least half a span (the span lies on whole spans of address space, the
  // file's mapping need not), or 64 KiB.
  const std::uint64_t around = mapped ? FileBackend::SPAN_BYTES / 2 : 64 * 1024;
  EXPECT_GE(after.read_bytes - before.read_bytes, around)
      << "a read of one page through the " << (mapped ? "mapping" : "descriptor") << " asked for "
      << after.read_bytes - before.read_bytes << " bytes";

  const std::filesystem::path dir = counted_directory();
  if (dir.empty() || dir != file.dir) return;  // writes are not counted here: nothing more to see
  const int fd = ::open(file.path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string bytes(SYSTEM_PAGE, 'w');
  const WriteCounts written_before = write_counts_so_far();
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at + 2 * SYSTEM_PAGE)),
            static_cast<ssize_t>(bytes.size()));
  ASSERT_EQ(::fdatasync(fd), 0);
  const WriteCounts written_after = write_counts_so_far();
  ::close(fd);
  EXPECT_EQ(written_after.write_bytes - written_before.write_bytes, SYSTEM_PAGE)
      << "a one-page write beside the page read dirtied a block of many pages";
}

INSTANTIATE_TEST_SUITE_P(FileCache, ReadThatMissesTheCache, ::testing::Values(Path::Mapping, Path::Descriptor),
                         [](const auto& info) { return info.param == Path::Mapping ? "Mapping" : "Descriptor"; });

}  // namespace
}  // namespace oskel::testing

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include "oskel/db/builder.hpp"
#include "oskel/db/database_file.hpp"

namespace oskel::db {
namespace {

namespace fs = std::filesystem;
using tree_store::page_store::MAGIC_NUMBER;

//! A file that begins as a database does, followed by `rest`.
void write_database_head(const fs::path& path, const std::string& rest) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(MAGIC_NUMBER.data()), MAGIC_NUMBER.size());
  out << rest;
}

class DatabaseFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/oskel-dbfile-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    root_ = name;
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    fs::remove_all(root_);
  }
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  fs::path root_;
  mode_t old_umask_ = 0;
};

TEST_F(DatabaseFile, NewFileIsPrivateInAPrivateDirectory) {
  const fs::path path = root_ / "a" / "b" / "store.oskel";
  auto file = open_database_file(path, true);
  ASSERT_TRUE(file.has_value()) << file.error().to_string();
  ASSERT_TRUE(file->pending.has_value());
  EXPECT_EQ(file->pending->temp, root_ / "a" / "b" / "store.oskel.new");
  EXPECT_EQ(mode_of(file->pending->temp), 0600u);
  EXPECT_EQ(mode_of(root_ / "a"), 0700u);
  EXPECT_EQ(mode_of(root_ / "a" / "b"), 0700u);
  EXPECT_EQ(*file->backend->len(), 0u);
  // Nothing takes the name before the caller has made the file whole.
  EXPECT_FALSE(fs::exists(path));
  ASSERT_TRUE(file->backend->set_len(4096));
  auto placed = place_new_file(*file->pending);
  ASSERT_TRUE(placed.has_value()) << placed.error().to_string();
  EXPECT_EQ(*placed, Placement::Placed);
  EXPECT_FALSE(fs::exists(file->pending->temp));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(fs::file_size(path), 4096u);

  // Without leave to make directories, a missing directory is an I/O error.
  const auto missing = open_database_file(root_ / "nowhere" / "x", false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), DatabaseError::Kind::Storage);
  EXPECT_EQ(missing.error().storage().kind(), StorageError::Kind::Io);
}

// A second open of a file that is open must fail, also inside one process,
// or two page stores would write the same file; inside one process it
// fails at once, as no wait can help it. That holds for a new file under
// its temporary name as well.
TEST_F(DatabaseFile, ASecondOpenFailsWhileTheFirstLives) {
  const fs::path path = root_ / "db";
  write_database_head(path, "x");
  {
    auto first = open_database_file(path, false);
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(first->pending.has_value());
    const auto start = std::chrono::steady_clock::now();
    const auto second = open_database_file(path, false);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind(), DatabaseError::Kind::DatabaseAlreadyOpen);
    EXPECT_EQ(second.error().to_string(), path.string() + ": Database already open. Cannot acquire lock.");
    EXPECT_LT(std::chrono::steady_clock::now() - start, LOCK_WAIT / 2);

    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto by_descriptor = lock_database_file(fd);  // closes fd on failure
    ASSERT_FALSE(by_descriptor.has_value());
    EXPECT_EQ(by_descriptor.error().kind(), DatabaseError::Kind::DatabaseAlreadyOpen);
  }
  EXPECT_TRUE(open_database_file(path, false).has_value());

  const fs::path fresh = root_ / "fresh";
  auto creating = open_database_file(fresh, false);
  ASSERT_TRUE(creating.has_value());
  ASSERT_TRUE(creating->pending.has_value());
  const auto racing = open_database_file(fresh, false);
  ASSERT_FALSE(racing.has_value());
  EXPECT_EQ(racing.error().kind(), DatabaseError::Kind::DatabaseAlreadyOpen);
}

// What an interrupted creation leaves under the temporary name, whatever it
// holds and whatever its mode, is taken over and emptied by the next one.
// An empty file under the name itself is no database: a whole new file
// replaces it, while the empty one is held locked.
TEST_F(DatabaseFile, LeftoversOfAnInterruptedCreationAreTakenOver) {
  const fs::path path = root_ / "db";
  {
    std::ofstream out(new_file_path(path));
    out << "half a header";
  }
  fs::permissions(new_file_path(path), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  {
    auto file = open_database_file(path, false);
    ASSERT_TRUE(file.has_value()) << file.error().to_string();
    ASSERT_TRUE(file->pending.has_value());
    EXPECT_EQ(*file->backend->len(), 0u);
    EXPECT_EQ(mode_of(new_file_path(path)), 0600u);
    EXPECT_EQ(file->pending->replaced, nullptr);
  }

  { std::ofstream empty(path); }
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  auto file = open_database_file(path, false);
  ASSERT_TRUE(file.has_value()) << file.error().to_string();
  ASSERT_TRUE(file->pending.has_value());
  ASSERT_NE(file->pending->replaced, nullptr);
  // The empty file stays locked until it is replaced.
  const auto meanwhile = open_database_file(path, false);
  ASSERT_FALSE(meanwhile.has_value());
  EXPECT_EQ(meanwhile.error().kind(), DatabaseError::Kind::DatabaseAlreadyOpen);
  const std::vector<std::uint8_t> whole = {'w', 'h', 'o', 'l', 'e'};
  ASSERT_TRUE(file->backend->write(0, whole));
  ASSERT_EQ(place_new_file(*file->pending).value(), Placement::Placed);
  EXPECT_EQ(file->pending->replaced, nullptr);
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_size, 5);
  EXPECT_FALSE(fs::exists(new_file_path(path)));
}

// A new file never replaces one that took the name while it was made (by
// another process that created the database first, say): the new one goes
// and the caller opens the other.
TEST_F(DatabaseFile, ANewFileNeverReplacesOneThatAppearedMeanwhile) {
  const fs::path path = root_ / "db";
  auto file = open_database_file(path, false);
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(file->pending.has_value());
  {
    std::ofstream out(path);
    out << "theirs";
  }
  auto placed = place_new_file(*file->pending);
  ASSERT_TRUE(placed.has_value()) << placed.error().to_string();
  EXPECT_EQ(*placed, Placement::TakenMeanwhile);
  EXPECT_FALSE(fs::exists(new_file_path(path)));
  EXPECT_EQ(fs::file_size(path), 6u);
}

// A symbolic link under the name that leads nowhere is refused, rather than
// made a database beside it or tried again and again.
TEST_F(DatabaseFile, ALinkToNowhereIsRefused) {
  const fs::path path = root_ / "db";
  fs::create_symlink(root_ / "gone", path);
  const auto file = open_database_file(path, false);
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().kind(), DatabaseError::Kind::Storage);
  EXPECT_EQ(file.error().file(), path.string());
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_FALSE(fs::exists(new_file_path(path)));
}

// A process killed during its open holds its lock until the kernel has torn
// it down, tens of milliseconds on a busy machine: an open right after it
// must wait for that rather than answer that the database is open. A lock
// that stays held is answered so, after the bounded wait.
TEST_F(DatabaseFile, ALockHeldByAnotherProcessIsWaitedForBriefly) {
  const fs::path path = root_ / "db";
  write_database_head(path, "x");
  const struct {
    const char* name;
    int hold_ms;  // how long the other process keeps the lock; 0: until killed
    bool kill_first;
    bool opens;
  } cases[] = {
      {"let go after 100 ms", 100, false, true},
      {"killed just before the open", 0, true, true},
      {"held past the wait", 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
      const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      if (::write(ready[1], "l", 1) != 1) ::_exit(1);
      if (c.hold_ms > 0) {
        ::usleep(static_cast<useconds_t>(c.hold_ms) * 1000);
        ::_exit(0);
      }
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    if (c.kill_first) ::kill(other, SIGKILL);
    const auto start = std::chrono::steady_clock::now();
    const auto opened = open_database_file(path, false);
    const auto waited = std::chrono::steady_clock::now() - start;
    ::kill(other, SIGKILL);
    int status = 0;
    ::waitpid(other, &status, 0);
    if (c.opens) {
      EXPECT_TRUE(opened.has_value()) << opened.error().to_string();
    } else {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error().kind(), DatabaseError::Kind::DatabaseAlreadyOpen);
      EXPECT_GE(waited, LOCK_WAIT);
    }
  }
}

TEST_F(DatabaseFile, AnExistingFileKeepsItsBytesAndMode) {
  const fs::path path = root_ / "kept";
  write_database_head(path, "0123456789");
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  auto file = open_database_file(path, true);
  ASSERT_TRUE(file.has_value());
  EXPECT_FALSE(file->pending.has_value());
  EXPECT_EQ(*file->backend->len(), MAGIC_NUMBER.size() + 10);
  const auto head = file->backend->read(MAGIC_NUMBER.size(), 4);
  EXPECT_EQ(std::string(head->begin(), head->end()), "0123");
  EXPECT_EQ(mode_of(path), 0640u);
}

TEST(Builder, Defaults) {
  const Builder builder;
  EXPECT_EQ(builder.page_size, 4096u);
  EXPECT_FALSE(builder.region_size.has_value());
  EXPECT_EQ(builder.read_cache_size_bytes, 966'367'638u);
  EXPECT_EQ(builder.write_cache_size_bytes, 107'374'182u);
  EXPECT_FALSE(builder.file_format_v3);
  RepairSession session(0.0);
  builder.repair_callback(session);
  EXPECT_FALSE(session.aborted());
}

}  // namespace
}  // namespace oskel::db

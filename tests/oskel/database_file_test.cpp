#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "oskel/db/builder.hpp"
#include "oskel/db/database_file.hpp"

namespace oskel::db {
namespace {

namespace fs = std::filesystem;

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
  auto backend = open_database_file(path, true);
  ASSERT_TRUE(backend.has_value()) << backend.error().to_string();
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(root_ / "a"), 0700u);
  EXPECT_EQ(mode_of(root_ / "a" / "b"), 0700u);
  EXPECT_EQ(*(*backend)->len(), 0u);

  // Without leave to make directories, a missing directory is an I/O error.
  const auto missing = open_database_file(root_ / "nowhere" / "x", false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), DatabaseError::Kind::Storage);
  EXPECT_EQ(missing.error().storage().kind(), StorageError::Kind::Io);
}

// A second open of a file that is open must fail, also inside one process,
// or two page stores would write the same file.
TEST_F(DatabaseFile, ASecondOpenFailsWhileTheFirstLives) {
  const fs::path path = root_ / "db";
  {
    auto first = open_database_file(path, false);
    ASSERT_TRUE(first.has_value());
    const auto second = open_database_file(path, false);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind(), DatabaseError::Kind::DatabaseAlreadyOpen);
    EXPECT_EQ(second.error().to_string(), "Database already open. Cannot acquire lock.");

    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto by_descriptor = lock_database_file(fd);  // closes fd on failure
    ASSERT_FALSE(by_descriptor.has_value());
    EXPECT_EQ(by_descriptor.error().kind(), DatabaseError::Kind::DatabaseAlreadyOpen);
  }
  EXPECT_TRUE(open_database_file(path, false).has_value());
}

TEST_F(DatabaseFile, AnExistingFileKeepsItsBytesAndMode) {
  const fs::path path = root_ / "kept";
  {
    std::ofstream out(path);
    out << "0123456789";
  }
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  auto backend = open_database_file(path, true);
  ASSERT_TRUE(backend.has_value());
  EXPECT_EQ(*(*backend)->len(), 10u);
  const auto head = (*backend)->read(0, 4);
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

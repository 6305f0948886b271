#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "oskel/tree_store/page_store/file_backend.hpp"
#include "oskel/tree_store/page_store/in_memory_backend.hpp"

namespace oskel::tree_store::page_store {
namespace {

class FileBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = std::filesystem::temp_directory_path() /
            ("oskel-backend-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override { std::filesystem::remove(path_); }
  int open_fd() const { return ::open(path_.c_str(), O_RDWR | O_CREAT, 0600); }

  std::filesystem::path path_;
};

TEST_F(FileBackendTest, SecondOpenInTheSameProcessIsRefused) {
  auto first = FileBackend::create(open_fd());
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE((*first)->set_len(8192));
  const std::vector<std::uint8_t> data = {1, 2, 3};
  ASSERT_TRUE((*first)->write(100, data));

  auto second = FileBackend::create(open_fd());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), DatabaseError::Kind::DatabaseAlreadyOpen);
  EXPECT_EQ(second.error().to_string(), "Database already open. Cannot acquire lock.");

  // The first handle goes on working; once it is gone the file opens again.
  EXPECT_EQ(*(*first)->read(100, 3), data);
  first->reset();
  auto third = FileBackend::create(open_fd());
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(*(*third)->len(), 8192u);
}

TEST_F(FileBackendTest, EmptyRequestsAndReadsPastTheEnd) {
  auto backend = FileBackend::create(open_fd());
  ASSERT_TRUE(backend.has_value());
  ASSERT_TRUE((*backend)->set_len(10));
  EXPECT_TRUE((*backend)->read(5, 0)->empty());
  EXPECT_TRUE((*backend)->write(5, {}));
  EXPECT_EQ(*(*backend)->len(), 10u);
  // A read that the file cannot fill ends with an error instead of looping.
  auto past = (*backend)->read(8, 4);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().kind, IoError::Kind::UnexpectedEof);
  EXPECT_TRUE((*backend)->sync_data(false));
}

TEST_F(FileBackendTest, ReadsFollowWritesAndLengthChanges) {
  auto backend = FileBackend::create(open_fd());
  ASSERT_TRUE(backend.has_value());
  FileBackend& b = **backend;
  ASSERT_TRUE(b.set_len(3 * 4096));
  const std::vector<std::uint8_t> a(4096, 0xA1);
  ASSERT_TRUE(b.write(4096, a));
  EXPECT_EQ(*b.read(4096, 4096), a);
  // Rewritten in place: the next read sees the new bytes, one taken before keeps its own.
  auto before = *b.read(4096, 4096);
  const std::vector<std::uint8_t> c(4096, 0xC3);
  ASSERT_TRUE(b.write(4096, c));
  EXPECT_EQ(*b.read(4096, 4096), c);
  EXPECT_EQ(before, a);

  // Growth far past the first mapping: new bytes read as zeros, written ones as written.
  const std::uint64_t far = (std::uint64_t{3} << 30) + 4096;
  ASSERT_TRUE(b.set_len(far + 4096));
  EXPECT_EQ(*b.read(far - 4096, 4096), std::vector<std::uint8_t>(4096, 0));
  ASSERT_TRUE(b.write(far, c));
  std::vector<std::uint8_t> into(4096);
  ASSERT_TRUE(b.read_into(far, into));
  EXPECT_EQ(into, c);
  // Past the end of what was written, a read fails instead of faulting.
  EXPECT_EQ(b.read(far + 4096, 1).error().kind, IoError::Kind::UnexpectedEof);

  // Shrinking takes the bytes away for reads of every kind.
  ASSERT_TRUE(b.set_len(2 * 4096));
  EXPECT_EQ(b.read(2 * 4096, 4096).error().kind, IoError::Kind::UnexpectedEof);
  EXPECT_EQ(b.read_into(4096, std::span(into).first(4096)).has_value(), true);
  EXPECT_EQ(into, c);
  // A write past the end grows the file, and reads reach the new bytes.
  ASSERT_TRUE(b.write(5 * 4096, a));
  EXPECT_EQ(*b.read(5 * 4096, 4096), a);
  EXPECT_EQ(*b.read(3 * 4096, 4096), std::vector<std::uint8_t>(4096, 0));
}

TEST(InMemoryBackend, RangesStopAtTheCurrentLength) {
  InMemoryBackend b;
  ASSERT_TRUE(b.set_len(16));
  const std::vector<std::uint8_t> four = {9, 9, 9, 9};
  EXPECT_TRUE(b.write(12, four));
  EXPECT_EQ(*b.read(12, 4), four);
  auto over = b.write(13, four);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().to_string(), "Index out-of-range.");
  EXPECT_FALSE(b.read(13, 4).has_value());
  EXPECT_FALSE(b.read(UINT64_MAX, 2).has_value());
  ASSERT_TRUE(b.set_len(32));
  EXPECT_EQ(*b.read(16, 16), std::vector<std::uint8_t>(16, 0));
  ASSERT_TRUE(b.set_len(8));
  EXPECT_FALSE(b.read(4, 8).has_value());
}

}  // namespace
}  // namespace oskel::tree_store::page_store

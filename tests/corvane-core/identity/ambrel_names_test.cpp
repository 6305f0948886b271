/*
 * Covers how a name becomes its socket and address variables, where the default socket directory
 * lies, and what prepare_socket_dir accepts. The naming tests pass in a fixed environment, so the
 * process's own TMPDIR has no effect on them. The directory tests work on the real file system
 * inside a scratch directory that the fixture makes and removes for each test.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "corvane-core/identity/ambrel_names.hpp"
#include "corvane-core/identity/socket_dir.hpp"
#include "env_fixture.hpp"

namespace corvane::core::identity {
namespace {

using testing::env;
namespace fs = std::filesystem;

TEST(AmbrelNames, EnvironmentVariableNames) {
  struct Case {
    std::string name;
    std::string socket;
    std::string address;
  };
  // Upper-casing goes beyond ASCII: the two-byte sharp s becomes SS, so the name grows by a
  // letter. Hyphens and dots are kept, and an empty name leaves just the suffix.
  const Case cases[] = {
      {"corvane", "CORVANE_SOCKET", "CORVANE_ADDRESS"},
      {"session-events", "SESSION-EVENTS_SOCKET", "SESSION-EVENTS_ADDRESS"},
      {"Dunmere.v2", "DUNMERE.V2_SOCKET", "DUNMERE.V2_ADDRESS"},
      {"stra\xC3\x9F" "e", "STRASSE_SOCKET", "STRASSE_ADDRESS"},
      {"", "_SOCKET", "_ADDRESS"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(socket_env_var(c.name), c.socket);
    EXPECT_EQ(address_env_var(c.name), c.address);
  }
}

TEST(AmbrelNames, DefaultSocketDir) {
  EXPECT_EQ(default_socket_dir(env({})), fs::path("/tmp/orbisk"));
  EXPECT_EQ(default_socket_dir(env({{"TMPDIR", "/var/tmp"}})), fs::path("/var/tmp/orbisk"));
  EXPECT_EQ(default_socket_dir(env({{"TMPDIR", "/var/tmp/"}})), fs::path("/var/tmp/orbisk"));
  // The byte 0xFF cannot occur in valid UTF-8, and such a value is treated as if TMPDIR were
  // unset.
  EXPECT_EQ(default_socket_dir(env({{"TMPDIR", "\xFF"}})), fs::path("/tmp/orbisk"));
}

// A scratch directory of its own for each test.
class SocketDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "corvane-socket-dir-XXXXXX").string();
    // mkdtemp overwrites the X characters in place, so pattern holds the real path only after this
    // call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of the teardown.
    fs::remove_all(root_, ec);
  }
  fs::path root_;
};

TEST_F(SocketDir, CreatesAMissingDirectoryPrivateToItsOwner) {
  const fs::path dir = root_ / "orbisk";
  const mode_t old_mask = ::umask(0);  // mkdir alone would then give group and others access
  // The result is kept and checked only after the mask is restored: the mask is process-wide, and
  // a failed ASSERT would leave the test early with it still at 0.
  auto made = prepare_socket_dir(dir);
  ::umask(old_mask);
  ASSERT_TRUE(made.has_value()) << made.error().to_string();
  struct stat st {};
  // lstat describes the entry itself, so a symbolic link would not pass as the directory it points
  // to.
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  // Asking again finds it ready.
  EXPECT_TRUE(prepare_socket_dir(dir).has_value());
}

TEST_F(SocketDir, RefusesWhatCouldBeAnotherUsersTrap) {
  const fs::path target = root_ / "elsewhere";
  fs::create_directory(target);
  const fs::path link = root_ / "link";
  // The link leads to a real directory, so a check that followed links would find nothing wrong.
  fs::create_directory_symlink(target, link);
  auto via_link = prepare_socket_dir(link);
  ASSERT_FALSE(via_link);
  EXPECT_EQ(via_link.error().to_string(), "socket directory " + link.string() + ": is a symbolic link");

  const fs::path file = root_ / "file";
  { std::FILE* f = std::fopen(file.c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
  auto on_file = prepare_socket_dir(file);
  ASSERT_FALSE(on_file);
  EXPECT_EQ(on_file.error().reason, "is not a directory");

  // Only the last path component is created; a missing parent is an error.
  auto no_parent = prepare_socket_dir(root_ / "missing" / "orbisk");
  ASSERT_FALSE(no_parent);
  EXPECT_TRUE(no_parent.error().reason.starts_with("cannot create: ")) << no_parent.error().reason;
}

TEST_F(SocketDir, RefusesADirectoryOwnedByAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a directory to another user";
  const fs::path dir = root_ / "orbisk";
  fs::create_directory(dir);
  ASSERT_EQ(::chown(dir.c_str(), 4242, 4242), 0);
  auto result = prepare_socket_dir(dir);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().reason, "is owned by another user");
}

}  // namespace
}  // namespace corvane::core::identity

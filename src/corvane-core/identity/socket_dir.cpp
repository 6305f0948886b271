#include "corvane-core/identity/socket_dir.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane::core::identity {

namespace {

constexpr const char* kFallbackDir = "/tmp/orbisk";
constexpr const char* kDirName = "orbisk";
constexpr mode_t kDirMode = 0700;

tl::unexpected<SocketDirError> refuse(const std::filesystem::path& dir, std::string reason) {
  return tl::unexpected(SocketDirError{dir, std::move(reason)});
}

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

std::filesystem::path default_socket_dir() { return default_socket_dir(process_env()); }

std::filesystem::path default_socket_dir(const EnvLookup& lookup) {
  if (auto tmp = lookup_utf8(lookup, "TMPDIR")) return std::filesystem::path(*tmp) / kDirName;
  return kFallbackDir;
}

std::string SocketDirError::to_string() const { return "socket directory " + path.string() + ": " + reason; }

tl::expected<void, SocketDirError> prepare_socket_dir(const std::filesystem::path& dir) {
  bool created = false;
  if (::mkdir(dir.c_str(), kDirMode) == 0) {
    created = true;
  } else if (errno != EEXIST) {
    return refuse(dir, "cannot create: " + errno_text(errno));
  }
  // Every check below is made on the opened directory itself, so the entry
  // cannot be swapped between the check and its use.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP || err == ENOTDIR) {
      // Linux answers ENOTDIR for a symbolic link too; look at the entry to
      // say which it is.
      struct stat st {};
      if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return refuse(dir, "is a symbolic link");
      return refuse(dir, "is not a directory");
    }
    return refuse(dir, "cannot open: " + errno_text(err));
  }
  struct stat st {};
  tl::expected<void, SocketDirError> result;
  if (::fstat(fd, &st) != 0) {
    result = refuse(dir, "cannot inspect: " + errno_text(errno));
  } else if (st.st_uid != ::geteuid()) {
    result = refuse(dir, "is owned by another user");
  } else if (created && (st.st_mode & 07777) != kDirMode && ::fchmod(fd, kDirMode) != 0) {
    // The umask may have narrowed the mode given to mkdir.
    result = refuse(dir, "cannot set its mode: " + errno_text(errno));
  }
  ::close(fd);
  return result;
}

}  // namespace corvane::core::identity

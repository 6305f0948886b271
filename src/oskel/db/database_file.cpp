#include "oskel/db/database_file.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace oskel::db {

using tree_store::page_store::FileBackend;

namespace {

DatabaseError io_error(int code) { return DatabaseError(StorageError::io(IoError::from_errno(code))); }

//! Makes a directory entry durable by syncing the directory that holds it.
tl::expected<void, DatabaseError> sync_directory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(io_error(errno));
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return tl::unexpected(io_error(err));
  return {};
}

//! Makes every missing directory of `dir`, each with mode 0700, and syncs
//! the directory above each one made.
tl::expected<void, DatabaseError> make_directories(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      // Something else in the way is what mkdir below it would report.
      if (!S_ISDIR(st.st_mode)) return tl::unexpected(io_error(ENOTDIR));
      break;
    }
    if (errno != ENOENT) return tl::unexpected(io_error(errno));
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return tl::unexpected(io_error(errno));
    if (auto synced = sync_directory(it->parent_path()); !synced) return synced;
  }
  return {};
}

//! Opens `path` for reading and writing with `flags` added; -1 with errno
//! set on failure.
int open_file(const std::filesystem::path& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

tl::unexpected<DatabaseError> closed_with_error(int fd) {
  const int err = errno;
  ::close(fd);
  return tl::unexpected(io_error(err));
}

//! Whether `path` leads to the file `held` was taken of, following a
//! symbolic link when `follow` is set.
bool names(const std::filesystem::path& path, const struct stat& held, bool follow) {
  struct stat st {};
  const int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  return rc == 0 && st.st_dev == held.st_dev && st.st_ino == held.st_ino;
}

}  // namespace

tl::expected<void, IoError> create_directories(const std::filesystem::path& dir) {
  if (auto made = make_directories(dir); !made) return tl::unexpected(made.error().storage().io_error());
  return {};
}

std::filesystem::path new_file_path(const std::filesystem::path& path) {
  std::filesystem::path temp = path;
  temp += NEW_FILE_SUFFIX;
  return temp;
}

tl::expected<DatabaseFile, DatabaseError> open_database_file(const std::filesystem::path& path,
                                                             bool create_directories, std::size_t mapped_bytes) {
  const std::filesystem::path dir = path.parent_path();
  if (create_directories && !dir.empty()) {
    if (auto made = make_directories(dir); !made) return tl::unexpected(std::move(made.error()));
  }
  const auto wait_until = std::chrono::steady_clock::now() + LOCK_WAIT;
  // A pass starts again only when another process changed a name meanwhile
  // (put its new file in place). One that keeps doing so for the whole wait
  // is treated like a lock that stays held.
  for (bool first = true;; first = false) {
    if (!first && std::chrono::steady_clock::now() >= wait_until) {
      return tl::unexpected(DatabaseError::database_already_open());
    }
    std::unique_ptr<FileBackend> replaced;
    const int fd = open_file(path, 0);
    if (fd >= 0) {
      struct stat st {};
      if (::fstat(fd, &st) != 0) return closed_with_error(fd);
      auto backend = FileBackend::create(fd, mapped_bytes, wait_until);
      if (!backend) return tl::unexpected(std::move(backend.error()));
      // While this waited for the lock, an empty file may have been replaced.
      if (!names(path, st, true)) continue;
      auto len = (*backend)->len();
      if (!len) return tl::unexpected(DatabaseError(StorageError::io(std::move(len.error()))));
      if (*len > 0) return DatabaseFile{std::move(*backend), std::nullopt};
      replaced = std::move(*backend);
    } else {
      if (errno != ENOENT) return tl::unexpected(io_error(errno));
      // A symbolic link that leads nowhere: a new file could not take its name.
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0) return tl::unexpected(io_error(ENOENT));
    }

    const std::filesystem::path temp = new_file_path(path);
    const int tfd = open_file(temp, O_CREAT | O_NOFOLLOW, 0600);
    if (tfd < 0) return tl::unexpected(io_error(errno));
    struct stat st {};
    if (::fstat(tfd, &st) != 0) return closed_with_error(tfd);
    if (!S_ISREG(st.st_mode)) {
      ::close(tfd);
      return tl::unexpected(io_error(EEXIST));
    }
    auto backend = FileBackend::create(tfd, mapped_bytes, wait_until);
    if (!backend) return tl::unexpected(std::move(backend.error()));
    // Another creator may have put this file in place (or removed it) while
    // this one waited for its lock.
    if (!names(temp, st, false)) continue;
    // What an interrupted creation left is started afresh.
    if (auto emptied = (*backend)->set_len(0); !emptied) {
      return tl::unexpected(DatabaseError(StorageError::io(std::move(emptied.error()))));
    }
    if ((st.st_mode & 07777) != 0600 && ::chmod(temp.c_str(), 0600) != 0) return tl::unexpected(io_error(errno));
    return DatabaseFile{std::move(*backend), NewDatabaseFile{temp, path, std::move(replaced)}};
  }
}

tl::expected<bool, DatabaseError> place_new_file(NewDatabaseFile& file) {
  const char* from = file.temp.c_str();
  const char* to = file.target.c_str();
  int rc;
  if (file.replaced) {
    // The empty file under the name is held locked and was checked to be
    // the one there, so no other creator changes the name now.
    rc = ::rename(from, to);
  } else {
    rc = ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // A file system without such renames: a second link refuses to
      // replace as well, and then the temporary name goes.
      rc = ::link(from, to);
      if (rc == 0 && ::unlink(from) != 0) return tl::unexpected(io_error(errno));
    }
  }
  if (rc != 0) {
    if (errno != EEXIST) return tl::unexpected(io_error(errno));
    // Another file took the name meanwhile: that one is the database.
    if (::unlink(from) != 0) return tl::unexpected(io_error(errno));
    return false;
  }
  if (auto synced = sync_directory(file.target.parent_path()); !synced) return tl::unexpected(std::move(synced.error()));
  file.replaced.reset();
  return true;
}

tl::expected<std::unique_ptr<FileBackend>, DatabaseError> lock_database_file(int fd, std::size_t mapped_bytes) {
  return FileBackend::create(fd, mapped_bytes, std::chrono::steady_clock::now() + LOCK_WAIT);
}

}  // namespace oskel::db

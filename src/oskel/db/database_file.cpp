#include "oskel/db/database_file.hpp"

#include <cerrno>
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

}  // namespace

tl::expected<void, IoError> create_directories(const std::filesystem::path& dir) {
  if (auto made = make_directories(dir); !made) return tl::unexpected(made.error().storage().io_error());
  return {};
}

tl::expected<std::unique_ptr<FileBackend>, DatabaseError> open_database_file(const std::filesystem::path& path,
                                                                             bool create_directories,
                                                                             std::size_t mapped_bytes) {
  const std::filesystem::path dir = path.parent_path();
  if (create_directories && !dir.empty()) {
    if (auto made = make_directories(dir); !made) return tl::unexpected(std::move(made.error()));
  }
  bool created = false;
  int fd = -1;
  while (fd < 0) {
    // Try the existing file first, so "created" tells whether this call made it.
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) break;
    if (errno == EINTR) continue;
    if (errno != ENOENT) return tl::unexpected(io_error(errno));
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      created = true;
      break;
    }
    if (errno != EEXIST && errno != EINTR) return tl::unexpected(io_error(errno));
  }
  auto backend = lock_database_file(fd, mapped_bytes);
  if (!backend) return backend;
  if (created) {
    if (auto synced = sync_directory(dir); !synced) return tl::unexpected(std::move(synced.error()));
  }
  return backend;
}

tl::expected<std::unique_ptr<FileBackend>, DatabaseError> lock_database_file(int fd, std::size_t mapped_bytes) {
  return FileBackend::create(fd, mapped_bytes);
}

}  // namespace oskel::db

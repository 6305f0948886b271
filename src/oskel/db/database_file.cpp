#include "oskel/db/database_file.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "oskel/invariant.hpp"

namespace oskel::db {

using tree_store::page_store::FileBackend;
using tree_store::page_store::MAGIC_NUMBER;
namespace fs = std::filesystem;

namespace {

DatabaseError io_error(int code) { return DatabaseError(StorageError::io(IoError::from_errno(code))); }
DatabaseError io_error(int code, const fs::path& file) { return io_error(code).in_file(file.string()); }
DatabaseError io_error(IoError error) { return DatabaseError(StorageError::io(std::move(error))); }

//! A file that is not where a database may be made or opened.
DatabaseError refused(const fs::path& file, std::string why) {
  return io_error(IoError::of(IoError::Kind::InvalidInput, std::move(why))).in_file(file.string());
}

DatabaseError not_a_database(const fs::path& file) {
  return io_error(IoError::of(IoError::Kind::InvalidData,
                              "not a database file (it does not begin as one); if nothing was stored in it, "
                              "move it away and the next start makes a new database"))
      .in_file(file.string());
}

//! What a file that is not a regular one is, for an error naming it.
std::string kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "not a regular file";
}

constexpr const char* ONLY_LEFTOVERS =
    "only a regular file with one name, left by an interrupted first start, is taken over; move it away";

std::mutex fault_mutex;
std::function<int(NameChange)>& name_change_fault() {
  static std::function<int(NameChange)> fault;
  return fault;
}

//! 0 when the change may go ahead; otherwise the error number it fails
//! with, also left in errno.
int injected(NameChange change) {
  const std::lock_guard lock(fault_mutex);
  const auto& fault = name_change_fault();
  const int err = fault ? fault(change) : 0;
  if (err != 0) errno = err;
  return err;
}

//! Whether an error of making or renaming the temporary file means that
//! the new database can only be written into the empty file under the name
//! itself: the name is
//! a mount point of its own (EBUSY) or on another file system than the
//! temporary file (EXDEV), or its directory may not be changed (EACCES,
//! EPERM, EROFS) while the file itself may be written.
bool write_in_place_instead(int err) {
  return err == EBUSY || err == EXDEV || err == EACCES || err == EPERM || err == EROFS;
}

//! Makes a directory entry durable by syncing the directory that holds it.
tl::expected<void, DatabaseError> sync_directory(const fs::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(io_error(errno, dir));
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return tl::unexpected(io_error(err, dir));
  return {};
}

//! Makes every missing directory of `dir`, each with mode 0700, and syncs
//! the directory above each one made.
tl::expected<void, DatabaseError> make_directories(const fs::path& dir) {
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      // Something else in the way is what mkdir below it would report.
      if (!S_ISDIR(st.st_mode)) return tl::unexpected(io_error(ENOTDIR, p));
      break;
    }
    if (errno != ENOENT) return tl::unexpected(io_error(errno, p));
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return tl::unexpected(io_error(errno, *it));
    if (auto synced = sync_directory(it->parent_path()); !synced) return synced;
  }
  return {};
}

//! Opens `path` for reading and writing with `flags` added; -1 with errno
//! set on failure. Never waits for the other end of a FIFO, nor makes a
//! terminal the process's own: what it opens is checked afterwards.
int open_file(const fs::path& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | flags, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

tl::unexpected<DatabaseError> closed_with_error(int fd, const fs::path& file) {
  const int err = errno;
  ::close(fd);
  return tl::unexpected(io_error(err, file));
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

//! Whether `path` leads to the file `held` was taken of, following a
//! symbolic link when `follow` is set.
bool names(const fs::path& path, const struct stat& held, bool follow) {
  struct stat st {};
  const int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  return rc == 0 && same_file(st, held);
}

//! Opens and locks the regular file `path` (following a link) that `seen`
//! was taken of. Null when the name led elsewhere by the time it was
//! locked.
tl::expected<std::unique_ptr<FileBackend>, DatabaseError> lock_regular_file(
    const fs::path& path, const struct stat& seen, std::size_t mapped_bytes,
    std::chrono::steady_clock::time_point wait_until) {
  const int fd = open_file(path, 0);
  if (fd < 0) {
    if (errno == ENOENT) return nullptr;
    return tl::unexpected(io_error(errno, path));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return closed_with_error(fd, path);
  if (!same_file(st, seen)) {
    ::close(fd);
    return nullptr;
  }
  auto backend = FileBackend::create(fd, mapped_bytes, wait_until);
  if (!backend) return tl::unexpected(std::move(backend.error()).in_file(path.string()));
  // While this waited for the lock, the file may have been replaced.
  if (!names(path, st, true)) return nullptr;
  return std::move(*backend);
}

//! What a regular file under the name holds.
enum class Contents : std::uint8_t { Empty, Database, BeingWritten, Other };

tl::expected<Contents, DatabaseError> contents_of(const FileBackend& file, const fs::path& path) {
  auto len = file.len();
  if (!len) return tl::unexpected(io_error(std::move(len.error())).in_file(path.string()));
  if (*len == 0) return Contents::Empty;
  if (*len < MAGIC_NUMBER.size()) return Contents::Other;
  auto head = file.read(0, MAGIC_NUMBER.size());
  if (!head) return tl::unexpected(io_error(std::move(head.error())).in_file(path.string()));
  if (std::equal(MAGIC_NUMBER.begin(), MAGIC_NUMBER.end(), head->begin())) return Contents::Database;
  if (std::equal(FILL_MARKER.begin(), FILL_MARKER.end(), head->begin())) return Contents::BeingWritten;
  return Contents::Other;
}

//! Where the symbolic link `path` finally leads.
tl::expected<fs::path, DatabaseError> link_target(const fs::path& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return tl::unexpected(io_error(errno, path));
  return fs::path(resolved);
}

//! A process that gave a new file its name as a second link, and ended
//! before it removed the temporary name, left that name on the database:
//! it goes, so that no later creation takes the database over as its
//! leftover. The database's lock, held here, is that file's lock too.
void drop_second_name(const fs::path& target, const struct stat& database) {
  const fs::path temp = new_file_path(target);
  struct stat st {};
  if (::lstat(temp.c_str(), &st) != 0 || !same_file(st, database)) return;
  // A name that stays is refused by every later creation (it has a second
  // name), never emptied: no failure here need stop the open.
  if (::unlink(temp.c_str()) == 0) (void)sync_directory(temp.parent_path());
}

//! Checks what the temporary name holds before it is taken over.
tl::expected<void, DatabaseError> check_leftover(const fs::path& temp, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return tl::unexpected(refused(temp, kind_of(st.st_mode) + ": " + ONLY_LEFTOVERS));
  if (st.st_nlink > 1) {
    return tl::unexpected(
        refused(temp, "a file with " + std::to_string(st.st_nlink) + " names (hard links): " + ONLY_LEFTOVERS));
  }
  return {};
}

tl::expected<DatabaseFile, DatabaseError> open_or_make(const fs::path& path, std::size_t mapped_bytes) {
  const auto wait_until = std::chrono::steady_clock::now() + LOCK_WAIT;
  // A pass starts again only when another process changed a name meanwhile
  // (put its new file in place). One that keeps doing so for the whole wait
  // is treated like a lock that stays held.
  for (bool first = true;; first = false) {
    if (!first && std::chrono::steady_clock::now() >= wait_until) {
      return tl::unexpected(DatabaseError::database_already_open());
    }
    std::unique_ptr<FileBackend> replaced;
    fs::path target = path;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      if (!S_ISREG(st.st_mode)) {
        return tl::unexpected(refused(path, kind_of(st.st_mode) + ", not a regular file: a database is made only "
                                                                   "under a free name or in an empty regular file"));
      }
      auto backend = lock_regular_file(path, st, mapped_bytes, wait_until);
      if (!backend) return tl::unexpected(std::move(backend.error()));
      if (!*backend) continue;
      auto contents = contents_of(**backend, path);
      if (!contents) return tl::unexpected(std::move(contents.error()));
      if (*contents == Contents::Other) return tl::unexpected(not_a_database(path));
      struct stat lst {};
      if (::lstat(path.c_str(), &lst) != 0) return tl::unexpected(io_error(errno, path));
      if (S_ISLNK(lst.st_mode)) {
        auto resolved = link_target(path);
        if (!resolved) return tl::unexpected(std::move(resolved.error()));
        target = std::move(*resolved);
      }
      if (*contents == Contents::Database) {
        drop_second_name(target, st);
        return DatabaseFile{std::move(*backend), std::nullopt};
      }
      replaced = std::move(*backend);
    } else {
      if (errno != ENOENT) return tl::unexpected(io_error(errno, path));
      // A symbolic link that leads nowhere: where it leads may be a volume
      // not mounted now, and a new file beside the link would hide it.
      struct stat lst {};
      if (::lstat(path.c_str(), &lst) == 0) {
        std::error_code ec;
        const fs::path to = fs::read_symlink(path, ec);
        return tl::unexpected(refused(path, "a symbolic link to " + (ec ? std::string("a file") : to.string()) +
                                                ", which does not exist: a database is made where a link leads "
                                                "only when an empty regular file is there"));
      }
    }

    const fs::path temp = new_file_path(target);
    struct stat tst {};
    if (::lstat(temp.c_str(), &tst) == 0) {
      if (auto leftover = check_leftover(temp, tst); !leftover) return tl::unexpected(std::move(leftover.error()));
    } else if (errno != ENOENT) {
      return tl::unexpected(io_error(errno, temp));
    }
    const int tfd = injected(NameChange::CreateTemp) != 0 ? -1 : open_file(temp, O_CREAT | O_NOFOLLOW, 0600);
    if (tfd < 0) {
      const int err = errno;
      if (replaced && write_in_place_instead(err)) {
        return DatabaseFile{std::move(replaced), NewDatabaseFile{{}, std::move(target), nullptr}};
      }
      return tl::unexpected(io_error(err, temp));
    }
    if (::fstat(tfd, &tst) != 0) return closed_with_error(tfd, temp);
    if (auto leftover = check_leftover(temp, tst); !leftover) {
      ::close(tfd);
      return tl::unexpected(std::move(leftover.error()));
    }
    auto backend = FileBackend::create(tfd, mapped_bytes, wait_until);
    if (!backend) return tl::unexpected(std::move(backend.error()).in_file(temp.string()));
    // Another creator may have put this file in place (or removed it) while
    // this one waited for its lock.
    if (!names(temp, tst, false)) continue;
    // A second name made while this one waited makes it no leftover either.
    if (::lstat(temp.c_str(), &tst) != 0) return tl::unexpected(io_error(errno, temp));
    if (auto leftover = check_leftover(temp, tst); !leftover) return tl::unexpected(std::move(leftover.error()));
    // What an interrupted creation left is started afresh.
    if (auto emptied = (*backend)->set_len(0); !emptied) {
      return tl::unexpected(io_error(std::move(emptied.error())).in_file(temp.string()));
    }
    if ((tst.st_mode & 07777) != 0600 && ::chmod(temp.c_str(), 0600) != 0) {
      return tl::unexpected(io_error(errno, temp));
    }
    return DatabaseFile{std::move(*backend), NewDatabaseFile{temp, std::move(target), std::move(replaced)}};
  }
}

}  // namespace

tl::expected<void, IoError> create_directories(const fs::path& dir) {
  if (auto made = make_directories(dir); !made) return tl::unexpected(made.error().storage().io_error());
  return {};
}

fs::path new_file_path(const fs::path& path) {
  fs::path temp = path;
  temp += NEW_FILE_SUFFIX;
  return temp;
}

tl::expected<DatabaseFile, DatabaseError> open_database_file(const fs::path& path, bool create_directories,
                                                             std::size_t mapped_bytes) {
  const fs::path dir = path.parent_path();
  if (create_directories && !dir.empty()) {
    if (auto made = make_directories(dir); !made) return tl::unexpected(std::move(made.error()).in_file(path.string()));
  }
  auto file = open_or_make(path, mapped_bytes);
  if (!file) return tl::unexpected(std::move(file.error()).in_file(path.string()));
  return file;
}

tl::expected<Placement, DatabaseError> place_new_file(NewDatabaseFile& file) {
  OSKEL_ASSERT(!file.in_place());
  const char* from = file.temp.c_str();
  const char* to = file.target.c_str();
  if (file.replaced) {
    // The empty file under the name is held locked and was checked to be
    // the one there, so no other creator changes the name now.
    if (injected(NameChange::Rename) != 0 || ::rename(from, to) != 0) {
      const int err = errno;
      if (!write_in_place_instead(err)) return tl::unexpected(io_error(err, file.target));
      // The new file goes while this process still holds its lock. Where
      // even that is refused it stays, a leftover the next creation takes
      // over again: no reason to refuse the database.
      (void)::unlink(from);
      return Placement::WriteInPlace;
    }
  } else {
    int rc = injected(NameChange::RenameNoReplace) != 0 ? -1
                                                        : ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // A file system without such renames: a second link refuses to
      // replace as well, and then the temporary name goes. Should this
      // process end between the two, the next open of the database
      // removes the temporary name (drop_second_name()).
      rc = injected(NameChange::Link) != 0 ? -1 : ::link(from, to);
      if (rc == 0 && ::unlink(from) != 0) return tl::unexpected(io_error(errno, file.temp));
    }
    if (rc != 0) {
      if (errno != EEXIST) return tl::unexpected(io_error(errno, file.target));
      // Another file took the name meanwhile: that one is the database.
      if (::unlink(from) != 0) return tl::unexpected(io_error(errno, file.temp));
      return Placement::TakenMeanwhile;
    }
  }
  if (auto synced = sync_directory(file.target.parent_path()); !synced) return tl::unexpected(std::move(synced.error()));
  file.replaced.reset();
  return Placement::Placed;
}

tl::expected<void, DatabaseError> write_new_file(StorageBackend& file, std::span<const std::uint8_t> image) {
  OSKEL_ASSERT(image.size() >= MAGIC_NUMBER.size() &&
               std::equal(MAGIC_NUMBER.begin(), MAGIC_NUMBER.end(), image.begin()));
  const auto step = [&](tl::expected<void, IoError> done) -> tl::expected<void, DatabaseError> {
    if (!done) return tl::unexpected(io_error(std::move(done.error())));
    return {};
  };
  // The marker is durable before anything else is written, and the magic
  // number replaces it only once everything else is: until then every
  // state an interruption (or a power cut) can leave is empty or begins
  // with the marker.
  if (auto r = step(file.set_len(0)); !r) return r;
  if (auto r = step(file.write(0, FILL_MARKER)); !r) return r;
  if (auto r = step(file.sync_data(false)); !r) return r;
  if (auto r = step(file.set_len(image.size())); !r) return r;
  // The rest in pieces, the zeros skipped: the file reads zeros there.
  constexpr std::size_t PIECE = 4096;
  static constexpr std::array<std::uint8_t, PIECE> zeros{};
  for (std::size_t at = MAGIC_NUMBER.size(); at < image.size();) {
    const std::size_t end = std::min(image.size(), (at / PIECE + 1) * PIECE);
    const auto piece = image.subspan(at, end - at);
    if (std::memcmp(piece.data(), zeros.data(), piece.size()) != 0) {
      if (auto r = step(file.write(at, piece)); !r) return r;
    }
    at = end;
  }
  if (auto r = step(file.sync_data(false)); !r) return r;
  if (auto r = step(file.write(0, MAGIC_NUMBER)); !r) return r;
  return step(file.sync_data(false));
}

tl::expected<std::unique_ptr<FileBackend>, DatabaseError> lock_database_file(int fd, std::size_t mapped_bytes) {
  return FileBackend::create(fd, mapped_bytes, std::chrono::steady_clock::now() + LOCK_WAIT);
}

void TEST_set_name_change_fault(std::function<int(NameChange)> fault) {
  const std::lock_guard lock(fault_mutex);
  name_change_fault() = std::move(fault);
}

}  // namespace oskel::db

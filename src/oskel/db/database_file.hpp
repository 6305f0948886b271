#pragma once

// Opening the file of a database: the file is created readable and writable
// by its owner only, in a directory that only its owner may enter when the
// directory has to be made, and the new entries are made durable before the
// database relies on them. The file is locked for its whole life by the
// backend; a lock held elsewhere, in this process or another, makes the open
// fail with DatabaseAlreadyOpen.
//
// What is under the name decides what an open does, and a new database
// takes over only what it made:
// - a regular file that begins with the magic number is the database;
// - no file, an empty regular file, or a regular file that an interrupted
//   writing of a new file left in place (it begins with FILL_MARKER) is
//   where a new database is made;
// - anything else is refused, naming the file: a directory, FIFO, socket or
//   device, a symbolic link that leads nowhere, and a regular file that is
//   not a database (with word that it can be moved away if nothing was
//   stored in it).
// A symbolic link is followed: the database is the file it leads to, a new
// one is made beside that file, and the link stays.
//
// A new file is created whole or not at all. Its bytes, those of a new
// database made in memory, are written crash-safe (write_new_file()): the
// marker first, made durable, then the rest, made durable, and only then
// the magic number over the marker, so that an interrupted writing leaves
// an empty file or one that begins with the marker, never one that looks
// like a database. They are written under a temporary name beside the
// file's own (the name with NEW_FILE_SUFFIX), which takes its own name only
// once the file is whole; then the directory is synced. An interrupted
// creation therefore leaves either no file under the name or a whole one,
// never a half-made file that every later open would refuse. What it may
// leave is the temporary file, which the next creation takes over and
// starts afresh, but only when it is a regular file with one name: a
// temporary name that leads to anything else is no leftover of ours, and
// is refused.
//
// An empty file under the name (which no creation here leaves behind)
// counts as no file: it is replaced, under its lock. Where it cannot be
// replaced (a file mounted in its own right, a directory the process may
// not change, a read-only file system around it), the new file's bytes are
// written into it instead, as crash-safe: an interrupted writing leaves it
// empty or beginning with the marker, and the next open takes it over and
// writes it afresh.
//
// Creators agree through the temporary file's lock: only the holder of that
// lock writes, renames or removes the temporary file, and it checks after
// locking that the name still leads to the file it locked (another creator
// may have put it in place meanwhile). The rename never replaces a file
// that appeared under the name in the meantime, so of two processes that
// race to create a database exactly one puts its file in place, and the
// other opens that one. Where the file system has no such rename, a second
// name (link) refuses to replace as well, and the temporary name is removed
// right after; should the process end between the two, the next open of
// the database removes the temporary name that is left on it.
//
// Locks held by another process are waited for, up to LOCK_WAIT: a process
// that was killed during its own open holds its locks until the kernel has
// torn it down.
//
// Every error names the file it is about (DatabaseError::file()).

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include <tl/expected.hpp>

#include "oskel/error.hpp"
#include "oskel/db/storage_backend.hpp"
#include "oskel/tree_store/page_store/file_backend.hpp"
#include "oskel/tree_store/page_store/header.hpp"

namespace oskel::db {

//! What a new file's temporary name adds to its own.
inline constexpr std::string_view NEW_FILE_SUFFIX = ".new";
//! What a new file begins with while it is written, where a whole one has
//! the magic number.
inline constexpr std::array<std::uint8_t, 9> FILL_MARKER = {'o', 's', 'k', 'l', '-', 'f', 'i', 'l', 'l'};
static_assert(FILL_MARKER.size() == tree_store::page_store::MAGIC_NUMBER.size());
//! How long an open waits for a lock that another process holds, before it
//! answers DatabaseAlreadyOpen.
inline constexpr std::chrono::milliseconds LOCK_WAIT{1000};

//! The temporary name of a new file that is to be called `path`.
[[nodiscard]] std::filesystem::path new_file_path(const std::filesystem::path& path);

//! A new database file to be made, and where it goes once it is whole.
struct NewDatabaseFile {
  //! Where it is written: a new, empty file under its temporary name.
  //! Empty when it is written into the file under `target` instead.
  std::filesystem::path temp;
  //! The name it is to have (where a link under the name leads).
  std::filesystem::path target;
  //! The empty file found under `target`, held locked until the new file
  //! replaces it; null when there was none.
  std::unique_ptr<tree_store::page_store::FileBackend> replaced;

  [[nodiscard]] bool in_place() const { return temp.empty(); }
};

//! A database file, opened and locked.
struct DatabaseFile {
  std::unique_ptr<tree_store::page_store::FileBackend> backend;
  //! Set when `backend` holds a file where a new database is to be made
  //! with write_new_file(): under its temporary name (then put in place
  //! with place_new_file(), while `backend` still holds it), or,
  //! `in_place()`, under its own name.
  std::optional<NewDatabaseFile> pending;
};

//! Opens the database file at `path` (following a symbolic link) for
//! reading and writing, without truncating it, and locks it. Where a new
//! database is to be made (no file, an empty one, or what an interrupted
//! writing left), it makes a new, empty file (mode 0600) under the
//! temporary name instead and says so in `pending`; a regular file with one
//! name left there by an interrupted creation is taken over and emptied.
//! Where the temporary file cannot be made (a directory the process may not
//! change), the new database is to be written into the file under the name
//! itself (`pending` says so, `backend` holds that file). Missing directories
//! above it are made with mode 0700 when `create_directories` is set. Reads
//! keep about `mapped_bytes` of the file mapped (`FileBackend::create`).
[[nodiscard]] tl::expected<DatabaseFile, DatabaseError> open_database_file(
    const std::filesystem::path& path, bool create_directories,
    std::size_t mapped_bytes = tree_store::page_store::FileBackend::UNBOUNDED);

//! What place_new_file() did.
enum class Placement : std::uint8_t {
  //! The new file has its name.
  Placed,
  //! Another file took the name meanwhile: the new file is removed, and the
  //! caller opens that one.
  TakenMeanwhile,
  //! The empty file under the name cannot be replaced: the new file is
  //! removed, and the caller writes the new database into `replaced`.
  WriteInPlace,
};

//! Gives a new file, written whole, its own name, and syncs the directory.
//! The backend that holds the new file must still live.
[[nodiscard]] tl::expected<Placement, DatabaseError> place_new_file(NewDatabaseFile& file);

//! Writes `image`, the bytes of a new database file (they begin with the
//! magic number), into `file`, crash-safe: FILL_MARKER first, then the
//! rest, the magic number last, each step durable before the next. What
//! an earlier, interrupted writing left is cut off first.
[[nodiscard]] tl::expected<void, DatabaseError> write_new_file(StorageBackend& file,
                                                               std::span<const std::uint8_t> image);

//! Makes `dir` and every missing directory above it, each with mode 0700,
//! syncing the directory above each one made so the new entries survive a
//! power cut. Directories that exist already are fine.
[[nodiscard]] tl::expected<void, IoError> create_directories(const std::filesystem::path& dir);

//! Locks an already open file (read and write access) and takes it over;
//! the descriptor is closed on failure. Waits for another process's lock
//! as open_database_file() does.
[[nodiscard]] tl::expected<std::unique_ptr<tree_store::page_store::FileBackend>, DatabaseError> lock_database_file(
    int fd, std::size_t mapped_bytes = tree_store::page_store::FileBackend::UNBOUNDED);

//! The changes of names that making a new file needs, which some file
//! systems and mounts refuse.
enum class NameChange : std::uint8_t {
  CreateTemp,       //!< creating the temporary file
  Rename,           //!< renaming it over an empty file
  RenameNoReplace,  //!< renaming it where there is no file
  Link,             //!< giving it its name as a second link
};
//! For tests: while `fault` is set, each change of a name asks it first and
//! fails with the error number it answers (0: the change is made). Null
//! ends it.
void TEST_set_name_change_fault(std::function<int(NameChange)> fault);

}  // namespace oskel::db

#pragma once

// Opening the file of a database: the file is created readable and writable
// by its owner only, in a directory that only its owner may enter when the
// directory has to be made, and the new entries are made durable before the
// database relies on them. The file is locked for its whole life by the
// backend; a lock held elsewhere, in this process or another, makes the open
// fail with DatabaseAlreadyOpen.
//
// A new file is created whole or not at all. It is made under a temporary
// name beside its own (the name with NEW_FILE_SUFFIX), and takes its own
// name only once the database has made it whole, its header durable; then
// the directory is synced. An interrupted creation therefore leaves either
// no file under the name or a whole one, never a half-made file that every
// later open would refuse. What it may leave is the temporary file, which
// the next creation takes over and starts afresh.
//
// Creators agree through the temporary file's lock: only the holder of that
// lock writes, renames or removes the temporary file, and it checks after
// locking that the name still leads to the file it locked (another creator
// may have put it in place meanwhile). The rename never replaces a file
// that appeared under the name in the meantime, so of two processes that
// race to create a database exactly one puts its file in place, and the
// other opens that one. An empty file under the name (which no creation
// here leaves behind) counts as no file: it is replaced, under its lock.
//
// Locks held by another process are waited for, up to LOCK_WAIT: a process
// that was killed during its own open holds its locks until the kernel has
// torn it down.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include <tl/expected.hpp>

#include "oskel/error.hpp"
#include "oskel/tree_store/page_store/file_backend.hpp"

namespace oskel::db {

//! What a new file's temporary name adds to its own.
inline constexpr std::string_view NEW_FILE_SUFFIX = ".new";
//! How long an open waits for a lock that another process holds, before it
//! answers DatabaseAlreadyOpen.
inline constexpr std::chrono::milliseconds LOCK_WAIT{1000};

//! The temporary name of a new file that is to be called `path`.
[[nodiscard]] std::filesystem::path new_file_path(const std::filesystem::path& path);

//! A new, empty database file under its temporary name, locked by the
//! backend it came with, and where it goes once it is whole.
struct NewDatabaseFile {
  std::filesystem::path temp;    //!< where it is now
  std::filesystem::path target;  //!< the name it is to have
  //! The empty file found under `target`, held locked until the new file
  //! replaces it; null when there was none.
  std::unique_ptr<tree_store::page_store::FileBackend> replaced;
};

//! A database file, opened and locked.
struct DatabaseFile {
  std::unique_ptr<tree_store::page_store::FileBackend> backend;
  //! Set when `backend` holds a new, empty file under its temporary name:
  //! the caller makes it whole and then puts it in place with
  //! place_new_file(), while `backend` still holds it.
  std::optional<NewDatabaseFile> pending;
};

//! Opens the database file at `path` for reading and writing, without
//! truncating it, and locks it. When there is none (or an empty one), it
//! makes a new, empty file (mode 0600) under the temporary name instead and
//! says so in `pending`; a file left there by an interrupted creation is
//! taken over and emptied. Missing directories above it are made with mode
//! 0700 when `create_directories` is set. Reads keep about `mapped_bytes` of
//! the file mapped (`FileBackend::create`).
[[nodiscard]] tl::expected<DatabaseFile, DatabaseError> open_database_file(
    const std::filesystem::path& path, bool create_directories,
    std::size_t mapped_bytes = tree_store::page_store::FileBackend::UNBOUNDED);

//! Gives a new file that its database has made whole its own name, and syncs
//! the directory. The backend that holds the new file must still live. False
//! when another file took the name meanwhile: the new file is removed, and
//! the caller lets go of it and opens the one in place.
[[nodiscard]] tl::expected<bool, DatabaseError> place_new_file(NewDatabaseFile& file);

//! Makes `dir` and every missing directory above it, each with mode 0700,
//! syncing the directory above each one made so the new entries survive a
//! power cut. Directories that exist already are fine.
[[nodiscard]] tl::expected<void, IoError> create_directories(const std::filesystem::path& dir);

//! Locks an already open file (read and write access) and takes it over;
//! the descriptor is closed on failure. Waits for another process's lock
//! as open_database_file() does.
[[nodiscard]] tl::expected<std::unique_ptr<tree_store::page_store::FileBackend>, DatabaseError> lock_database_file(
    int fd, std::size_t mapped_bytes = tree_store::page_store::FileBackend::UNBOUNDED);

}  // namespace oskel::db

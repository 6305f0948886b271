#pragma once

// Opening the file of a database: the file is created readable and writable
// by its owner only, in a directory that only its owner may enter when the
// directory has to be made, and the new entries are made durable before the
// database writes anything into them. The file is locked for its whole life
// by the backend; a lock held elsewhere, in this process or another, makes
// the open fail with DatabaseAlreadyOpen.

#include <filesystem>
#include <memory>

#include <tl/expected.hpp>

#include "oskel/error.hpp"
#include "oskel/tree_store/page_store/file_backend.hpp"

namespace oskel::db {

//! Opens (or creates, mode 0600) the file at `path` for reading and writing,
//! without truncating it, and locks it. Missing directories above it are
//! made with mode 0700 when `create_directories` is set. Reads keep about
//! `mapped_bytes` of the file mapped (`FileBackend::create`).
[[nodiscard]] tl::expected<std::unique_ptr<tree_store::page_store::FileBackend>, DatabaseError> open_database_file(
    const std::filesystem::path& path, bool create_directories,
    std::size_t mapped_bytes = tree_store::page_store::FileBackend::UNBOUNDED);

//! Makes `dir` and every missing directory above it, each with mode 0700,
//! syncing the directory above each one made so the new entries survive a
//! power cut. Directories that exist already are fine.
[[nodiscard]] tl::expected<void, IoError> create_directories(const std::filesystem::path& dir);

//! Locks an already open file (read and write access) and takes it over;
//! the descriptor is closed on failure.
[[nodiscard]] tl::expected<std::unique_ptr<tree_store::page_store::FileBackend>, DatabaseError> lock_database_file(
    int fd, std::size_t mapped_bytes = tree_store::page_store::FileBackend::UNBOUNDED);

}  // namespace oskel::db

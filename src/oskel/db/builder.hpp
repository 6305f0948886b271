#pragma once

// The settings with which a database file is opened or created.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include <tl/expected.hpp>

#include "oskel/db/repair_session.hpp"
#include "oskel/error.hpp"

namespace oskel::db {

class Database;

struct Builder {
  //! Told the progress of a full repair; may abort it. Called on the thread
  //! that opens the database.
  using RepairCallback = std::function<void(RepairSession&)>;

  //! The cache budgets split one GiB: a tenth (rounded down) for the write
  //! buffer and nine times that for the read cache.
  static constexpr std::size_t DEFAULT_WRITE_CACHE_BYTES = (std::size_t{1} << 30) / 10;
  static constexpr std::size_t DEFAULT_READ_CACHE_BYTES = 9 * DEFAULT_WRITE_CACHE_BYTES;
  static_assert(DEFAULT_WRITE_CACHE_BYTES == 107'374'182 && DEFAULT_READ_CACHE_BYTES == 966'367'638);

  std::size_t page_size = 4096;                      //!< page size of a new file
  std::optional<std::uint64_t> region_size;          //!< region size of a new file; absent: the store chooses
  std::size_t read_cache_size_bytes = DEFAULT_READ_CACHE_BYTES;
  std::size_t write_cache_size_bytes = DEFAULT_WRITE_CACHE_BYTES;
  //! About the most of the file that reads keep mapped into the process,
  //! in whole 2 MiB spans (at least one); past it the mapped pages are let
  //! go, and read again from the system's file cache when next needed.
  //! Absent: the read cache's size.
  std::optional<std::size_t> mapped_size_bytes;
  RepairCallback repair_callback = [](RepairSession&) {};
  bool file_format_v3 = false;  //!< a new file gets format 3 instead of 2

  //! Locks the already open file `fd` (read and write access) and opens the
  //! database in it with these settings; the descriptor is closed on a
  //! failure to lock. An empty file is made a database in place, so an
  //! interrupted creation leaves a file that is refused: use `create` for a
  //! file that should survive that. Defined with `Database` (include
  //! "oskel/db/database.hpp").
  [[nodiscard]] tl::expected<Database, DatabaseError> create_file(int fd) const;
  //! Opens the file at `path` with these settings, creating it as
  //! Database::create does. Its errors name the file.
  [[nodiscard]] tl::expected<Database, DatabaseError> create(const std::filesystem::path& path) const;
};

}  // namespace oskel::db

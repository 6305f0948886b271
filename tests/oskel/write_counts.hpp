#pragma once

// What this process has written, as write calls and as the disk counts it,
// and where the kernel counts the latter: write_bytes of /proc/self/io is
// the bytes of file pages the process dirtied, and is 0 on some
// filesystems (tmpfs among them).

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace oskel::testing {

struct WriteCounts {
  std::uint64_t wchar = 0;        // bytes handed to write calls
  std::uint64_t write_bytes = 0;  // bytes of file pages dirtied
};

inline WriteCounts write_counts_so_far() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  WriteCounts counts;
  while (io >> key >> value) {
    if (key == "wchar:") counts.wchar = value;
    if (key == "write_bytes:") counts.write_bytes = value;
  }
  return counts;
}

// Whether write_bytes counts a file written in `dir`: 64 KiB written and
// synced there must show.
inline bool counts_writes(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / ("write-count-probe-" + std::to_string(::getpid()));
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::uint64_t before = write_counts_so_far().write_bytes;
  const std::string bytes(64 * 1024, 'x');
  const bool wrote = ::pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
  (void)::fsync(fd);
  ::close(fd);
  std::error_code ec;
  std::filesystem::remove(path, ec);
  return wrote && write_counts_so_far().write_bytes >= before + bytes.size();
}

// The first of the system's temporary directory and the working directory
// (the build tree, under ctest) whose writes are counted; empty when
// neither's are.
inline std::filesystem::path counted_directory() {
  for (const auto& dir : {std::filesystem::temp_directory_path(), std::filesystem::current_path()}) {
    if (counts_writes(dir)) return dir;
  }
  return {};
}

}  // namespace oskel::testing

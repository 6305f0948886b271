#pragma once

// A tree of system files (proc/self/cgroup, a cgroup's memory.max,
// proc/meminfo and the like) standing for a system's root, for the tests of
// what the default memory budget reads from it.

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "../../corvane-store-oskel/temp_dir.hpp"

namespace corvane::service::testing {

// A directory holding `files` (paths relative to it, and their contents),
// removed afterwards.
class FakeSystemRoot {
 public:
  explicit FakeSystemRoot(const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [name, contents] : files) {
      std::filesystem::create_directories((path() / name).parent_path());
      std::ofstream(path() / name, std::ios::binary) << contents;
    }
  }
  [[nodiscard]] const std::filesystem::path& path() const { return dir_.path(); }

 private:
  store_oskel::testing::TempDir dir_;
};

// A cgroup v2 system whose process lives in one cgroup: its mount, the
// process's cgroup and where that cgroup's memory.max is.
inline const std::string kCgroupV2Mount =
    "24 30 0:22 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:9 - cgroup2 cgroup2 rw,nsdelegate\n";
inline const std::string kCgroupV2Cgroup = "0::/app.slice/corvane.service\n";
inline const std::string kCgroupV2Limit = "sys/fs/cgroup/app.slice/corvane.service/memory.max";

}  // namespace corvane::service::testing

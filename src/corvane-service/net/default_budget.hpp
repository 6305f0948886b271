#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::service::net {

// The memory budget taken when none is configured: an eighth of the memory
// the process may use, at least 64 MiB and at most 512 MiB. The memory the
// process may use is the machine's physical memory, or the memory limit of
// its cgroup (a container's) where that is lower.
inline constexpr std::size_t kDefaultBudgetFloor = std::size_t{64} << 20;
inline constexpr std::size_t kDefaultBudgetCeiling = std::size_t{512} << 20;

// What set the memory the default budget is a share of.
enum class MemoryBasis {
  Machine,    // the machine's physical memory
  Container,  // the cgroup's memory limit, lower than the machine's memory
};

struct DefaultBudget {
  std::size_t bytes = 0;   // the budget
  std::size_t memory = 0;  // the memory it is an eighth of, before the clamp
  MemoryBasis basis = MemoryBasis::Machine;
};

// The memory limit of the calling process's cgroup, read from the files
// under `root` ("/" on the running system; tests pass a tree of their own):
//  - cgroup v1, when proc/self/cgroup names a hierarchy with the memory
//    controller: memory.limit_in_bytes of that cgroup, under the "cgroup"
//    mount of proc/self/mountinfo whose options carry "memory". No limit is
//    written as a huge number, which is never lower than the machine's memory.
//  - cgroup v2 otherwise: memory.max of the cgroup of the "0::" line, under
//    the "cgroup2" mount; "max" means no limit.
// A cgroup path is taken relative to the mount's own root (a container sees
// its cgroup mounted as "/"). None when there is no limit or it cannot be
// read: a file missing, contents that are not a decimal number, a cgroup
// outside the mount.
[[nodiscard]] std::optional<std::size_t> cgroup_memory_limit(const std::filesystem::path& root);

// The machine's physical memory as proc/meminfo under `root` gives it: its
// "MemTotal:" line, a decimal number of kB. None when it cannot be read.
[[nodiscard]] std::optional<std::size_t> meminfo_total(const std::filesystem::path& root);

// The default for a machine of `physical` bytes whose cgroup has `limit`.
[[nodiscard]] DefaultBudget default_budget_for(std::size_t physical, std::optional<std::size_t> limit);

// When set and not empty, a directory standing for "/" under which
// default_budget() reads the machine's memory (proc/meminfo) and the
// cgroup's files instead of the running system's: a test gives the server a
// machine of its own this way. It changes nothing but where the default's
// figure is read from, a figure CORVANE_MEMORY_BUDGET_MB overrides anyway.
inline constexpr std::string_view kMemoryFilesRootVariable = "CORVANE_MEMORY_FILES_ROOT";

// The default for this process: the machine's physical memory as the
// system reports it and the limit of its cgroup read under "/"; or, under
// the directory kMemoryFilesRootVariable names, the machine's memory from
// its proc/meminfo (unknown, and so the floor, when that cannot be read)
// and the limit of the cgroup its files describe.
[[nodiscard]] DefaultBudget default_budget();

// Where the default's figure came from, for the start-up line: "an eighth of
// the container's memory limit of 1024 MiB, at least 64 and at most 512 MiB"
// (or "of the machine's memory of …").
[[nodiscard]] std::string describe(const DefaultBudget& budget);

}  // namespace corvane::service::net

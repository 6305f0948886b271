// The default memory budget: the cgroup's memory limit read from a tree of
// cgroup files made for each case (v2, v1, no limit, missing and malformed
// files), taken where it is lower than the machine's memory, and the clamp.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "corvane-service/net/default_budget.hpp"
#include "fake_system_root.hpp"

namespace corvane::service::net {
namespace {

// Checks the steps that lead to a default memory budget: finding the cgroup's limit, reading the
// machine's total, and taking an eighth of the smaller figure within a clamp. The tests are loops
// over inputs; those that read files build a FakeRoot per case and hand its path to the reader.
// What cgroup_memory_limit returns goes straight into default_budget_for, while meminfo_total is
// checked by itself. Cases share nothing but the constants, since each tree lasts for one pass of
// its loop.
constexpr std::size_t kMebibyte = std::size_t{1} << 20;
constexpr std::size_t kGibibyte = kMebibyte << 10;
// The machine of the table below: an eighth of it is 256 MiB, inside the clamp.
constexpr std::size_t kPhysical = 2 * kGibibyte;

using FakeRoot = testing::FakeSystemRoot;

const std::string& kV2Mount = testing::kCgroupV2Mount;
// Only the third line leads to the limit: the cpu line has the same file system type but lacks the
// memory option, and the cgroup2 line's mount holds no limit file in these tests.
const std::string kV1Mounts =
    "22 30 0:20 / /sys/fs/cgroup rw,nosuid,nodev,noexec shared:7 - tmpfs tmpfs ro,mode=755\n"
    "31 22 0:27 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid,nodev,noexec,relatime shared:11 - cgroup cgroup "
    "rw,cpu,cpuacct\n"
    "34 22 0:30 / /sys/fs/cgroup/memory rw,nosuid,nodev,noexec,relatime shared:14 - cgroup cgroup rw,memory\n"
    "35 22 0:31 / /sys/fs/cgroup/unified rw,nosuid,nodev,noexec,relatime shared:15 - cgroup2 cgroup2 rw\n";
// A process in a v1 hierarchy (with the empty v2 one of a hybrid system).
const std::string kV1Cgroups = "5:cpu,cpuacct:/docker/abc\n4:memory:/docker/abc\n0::/docker/abc\n";
// The memory mount's point, then the process's path on the memory line, then the file's name. It
// has no leading slash because FakeRoot joins it with the path operator, where an absolute right
// side would replace the temporary directory.
const std::string kV1Limit = "sys/fs/cgroup/memory/docker/abc/memory.limit_in_bytes";
const std::string& kV2Cgroup = testing::kCgroupV2Cgroup;
const std::string& kV2Limit = testing::kCgroupV2Limit;

// A limit below 2 GiB sets the budget: 805306368 bytes is 768 MiB, an eighth of which is 96 MiB.
// In the escaped mount, \040 is a space and the 2 after it belongs to the name, giving "/cg 2".
// Most rows that expect the machine's 256 MiB for a missing or malformed file still hold a 1 GiB
// limit file, so wrongly reaching it would show as 128 MiB. The row with "/../a" puts that file
// just where following the dots would lead.
TEST(DefaultBudget, ReadsTheCgroupLimitWhereItIsLowerThanTheMachine) {
  const struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    std::size_t budget;
    // Needed beside the budget: a limit equal to the machine's 2 GiB gives 256 MiB whichever is
    // chosen, and only the basis shows that the limit must be strictly lower to count.
    MemoryBasis basis;
  } cases[] = {
      {"v2, 1 GiB",
       {{"proc/self/cgroup", kV2Cgroup}, {"proc/self/mountinfo", kV2Mount}, {kV2Limit, "1073741824\n"}},
       128 * kMebibyte, MemoryBasis::Container},
      {"v2, no limit",
       {{"proc/self/cgroup", kV2Cgroup}, {"proc/self/mountinfo", kV2Mount}, {kV2Limit, "max\n"}},
       256 * kMebibyte, MemoryBasis::Machine},
      {"v2, a container's own namespace",
       {{"proc/self/cgroup", "0::/\n"}, {"proc/self/mountinfo", kV2Mount}, {"sys/fs/cgroup/memory.max", "805306368\n"}},
       96 * kMebibyte, MemoryBasis::Container},
      {"v2 mounted elsewhere, its path escaped",
       {{"proc/self/cgroup", "0::/a\n"},
        {"proc/self/mountinfo", "24 30 0:22 / /cg\\0402 rw shared:9 - cgroup2 none rw\n"},
        {"cg 2/a/memory.max", "1073741824\n"}},
       128 * kMebibyte, MemoryBasis::Container},
      {"v1, 1 GiB", {{"proc/self/cgroup", kV1Cgroups}, {"proc/self/mountinfo", kV1Mounts}, {kV1Limit, "1073741824\n"}},
       128 * kMebibyte, MemoryBasis::Container},
      {"v1, no limit (a huge number)",
       {{"proc/self/cgroup", kV1Cgroups}, {"proc/self/mountinfo", kV1Mounts}, {kV1Limit, "9223372036854771712\n"}},
       256 * kMebibyte, MemoryBasis::Machine},
      {"v1, the cgroup is the mount's root",
       {{"proc/self/cgroup", kV1Cgroups},
        {"proc/self/mountinfo", "34 22 0:30 /docker/abc /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"},
        {"sys/fs/cgroup/memory/memory.limit_in_bytes", "1073741824\n"}},
       128 * kMebibyte, MemoryBasis::Container},
      {"a limit above the machine's memory",
       {{"proc/self/cgroup", kV2Cgroup}, {"proc/self/mountinfo", kV2Mount}, {kV2Limit, "4294967296\n"}},
       256 * kMebibyte, MemoryBasis::Machine},
      {"a limit equal to the machine's memory",
       {{"proc/self/cgroup", kV2Cgroup}, {"proc/self/mountinfo", kV2Mount}, {kV2Limit, "2147483648\n"}},
       256 * kMebibyte, MemoryBasis::Machine},
      {"no memory.max", {{"proc/self/cgroup", kV2Cgroup}, {"proc/self/mountinfo", kV2Mount}}, 256 * kMebibyte,
       MemoryBasis::Machine},
      {"no v1 memory mount",
       {{"proc/self/cgroup", kV1Cgroups}, {"proc/self/mountinfo", kV2Mount}, {kV1Limit, "1073741824\n"}},
       256 * kMebibyte, MemoryBasis::Machine},
      {"no cgroup2 mount",
       {{"proc/self/cgroup", kV2Cgroup}, {"proc/self/mountinfo", kV1Mounts}, {kV2Limit, "1073741824\n"}},
       256 * kMebibyte, MemoryBasis::Machine},
      {"no proc/self/cgroup", {{"proc/self/mountinfo", kV2Mount}, {kV2Limit, "1073741824\n"}}, 256 * kMebibyte,
       MemoryBasis::Machine},
      {"no proc/self/mountinfo", {{"proc/self/cgroup", kV2Cgroup}, {kV2Limit, "1073741824\n"}}, 256 * kMebibyte,
       MemoryBasis::Machine},
      {"a cgroup outside the mount's root",
       {{"proc/self/cgroup", "0::/../a\n"}, {"proc/self/mountinfo", kV2Mount}, {"sys/fs/a/memory.max", "1073741824\n"}},
       256 * kMebibyte, MemoryBasis::Machine},
      {"malformed proc/self/cgroup",
       {{"proc/self/cgroup", "0/app.slice\n"}, {"proc/self/mountinfo", kV2Mount}, {kV2Limit, "1073741824\n"}},
       256 * kMebibyte, MemoryBasis::Machine},
      {"malformed mountinfo",
       {{"proc/self/cgroup", kV2Cgroup}, {"proc/self/mountinfo", "cgroup2 /sys/fs/cgroup\n"},
        {kV2Limit, "1073741824\n"}},
       256 * kMebibyte, MemoryBasis::Machine},
  };
  for (const auto& c : cases) {
    // Named, so that the tree stays on disk until the checks of this pass are over.
    const FakeRoot root(c.files);
    const auto got = default_budget_for(kPhysical, cgroup_memory_limit(root.path()));
    EXPECT_EQ(got.bytes, c.budget) << c.what;
    EXPECT_EQ(got.basis, c.basis) << c.what;
  }
}

// A limit file that does not hold a decimal number counts as no limit.
TEST(DefaultBudget, MalformedLimitsAreNoLimit) {
  // The whole text must be a number: reading digits up to the first other character would turn
  // "12abc" into 12. The figure of 23 digits is past what 64 bits hold, and the empty string makes
  // a file that exists but has no contents.
  for (const char* contents : {"", "\n", "12abc\n", "-1\n", "1G\n", " 1073741824\n", "0x40000000\n", "1.5e9\n",
                               "99999999999999999999999\n", "max 1\n"}) {
    // Apart from the limit's contents this is the tree of the "v2, 1 GiB" row, so a missing limit
    // can only come from those contents.
    const FakeRoot root({{"proc/self/cgroup", kV2Cgroup}, {"proc/self/mountinfo", kV2Mount}, {kV2Limit, contents}});
    // Asks the reader directly, because a budget would look the same for no limit and for one
    // above the machine's memory.
    EXPECT_EQ(cgroup_memory_limit(root.path()), std::nullopt) << '"' << contents << '"';
  }
}

// The machine's memory read from a tree's proc/meminfo, for a server given
// a machine of its own: its MemTotal line in kB, and nothing for a file
// missing, a line missing or a figure that is not a number of kB.
TEST(DefaultBudget, ReadsTheMachinesMemoryFromMeminfo) {
  // The figure is multiplied by 1024: 16777216 kB is 16 GiB. The last row's number still fits in
  // 64 bits, but its product does not, so the multiplication has to be checked as well as the
  // parsing.
  const struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<std::size_t> memory;
  } cases[] = {
      {"16 GiB", {{"proc/meminfo", "MemTotal:       16777216 kB\nMemFree:         1048576 kB\n"}}, 16 * kGibibyte},
      {"not the first line", {{"proc/meminfo", "MemFree:  1024 kB\nMemTotal: 4096 kB\n"}}, 4 * kMebibyte},
      {"no file", {}, std::nullopt},
      {"no MemTotal line", {{"proc/meminfo", "MemFree:  1024 kB\n"}}, std::nullopt},
      {"not in kB", {{"proc/meminfo", "MemTotal: 4096 MB\n"}}, std::nullopt},
      {"not a number", {{"proc/meminfo", "MemTotal: 4x96 kB\n"}}, std::nullopt},
      {"past what a size holds", {{"proc/meminfo", "MemTotal: 18446744073709551615 kB\n"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    const FakeRoot root(c.files);
    EXPECT_EQ(meminfo_total(root.path()), c.memory) << c.what;
  }
}

// Both ends of the clamp are reached: an eighth of 64 GiB is 8 GiB, cut to 512 MiB, and an eighth
// of 256 MiB is 32 MiB, raised to 64 MiB.
TEST(DefaultBudget, AnEighthWithinItsClamp) {
  const struct Case {
    std::size_t physical;
    // Zero is a limit like any other, lower than the machine's memory and so the basis; only
    // nullopt means there is none.
    std::optional<std::size_t> limit;
    std::size_t budget;
    // The figure the eighth is taken from, reported before any clamping: a 256 MiB limit stays 256
    // MiB here though its budget is raised.
    std::size_t memory;
    MemoryBasis basis;
  } cases[] = {
      {64 * kGibibyte, std::nullopt, 512 * kMebibyte, 64 * kGibibyte, MemoryBasis::Machine},
      {64 * kGibibyte, 256 * kMebibyte, 64 * kMebibyte, 256 * kMebibyte, MemoryBasis::Container},
      {64 * kGibibyte, 0, 64 * kMebibyte, 0, MemoryBasis::Container},
      {256 * kMebibyte, std::nullopt, 64 * kMebibyte, 256 * kMebibyte, MemoryBasis::Machine},
      {0, std::nullopt, 64 * kMebibyte, 0, MemoryBasis::Machine},  // the machine's memory unknown
  };
  for (const auto& c : cases) {
    const auto got = default_budget_for(c.physical, c.limit);
    EXPECT_EQ(got.bytes, c.budget) << c.physical << " " << c.limit.value_or(0);
    EXPECT_EQ(got.memory, c.memory) << c.physical;
    EXPECT_EQ(got.basis, c.basis) << c.physical;
  }
}

}  // namespace
}  // namespace corvane::service::net

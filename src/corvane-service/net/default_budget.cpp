#include "corvane-service/net/default_budget.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <string_view>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

namespace corvane::service::net {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMiBytes = std::size_t{1} << 20;

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// Whether the comma-separated `list` holds `item`.
bool lists(std::string_view list, std::string_view item) { return std::ranges::count(split(list, ','), item) > 0; }

// A path field of mountinfo, whose space, tab, line feed and backslash are
// written as three octal digits after a backslash ("\040").
std::string unescape(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    const auto octal = [&](std::size_t k) { return field[k] >= '0' && field[k] <= '7'; };
    if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

// One line of proc/self/mountinfo: mount id, parent id, major:minor, the
// mount's root, its mount point, its options, optional fields, "-", the file
// system type, the source and the super block's options.
struct Mount {
  std::string root;
  std::string point;
  std::string type;
  std::string options;  // the super block's
};

std::optional<Mount> parse_mount(std::string_view line) {
  const auto fields = split(line, ' ');
  constexpr std::size_t kFirstOptional = 6;
  const auto dash = std::find(fields.begin() + std::min(fields.size(), kFirstOptional), fields.end(), "-");
  if (fields.end() - dash < 4) return std::nullopt;
  return Mount{unescape(fields[3]), unescape(fields[4]), std::string(dash[1]), std::string(dash[3])};
}

// The cgroup of the memory controller, from proc/self/cgroup
// ("hierarchy:controllers:path" lines): the v1 hierarchy listing "memory",
// else the v2 hierarchy ("0::path").
struct MemoryCgroup {
  bool v1 = false;
  std::string_view path;
};

std::optional<MemoryCgroup> memory_cgroup(std::string_view text) {
  std::optional<MemoryCgroup> v2;
  for (const auto line : split(text, '\n')) {
    const auto first = line.find(':');
    const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const auto hierarchy = line.substr(0, first);
    const auto controllers = line.substr(first + 1, second - first - 1);
    const auto path = line.substr(second + 1);
    if (lists(controllers, "memory")) return MemoryCgroup{true, path};
    if (hierarchy == "0" && controllers.empty()) v2 = MemoryCgroup{false, path};
  }
  return v2;
}

// The directory of cgroup `path` under `mount`, or none when the mount does
// not show it (a cgroup outside the mount's root).
std::optional<fs::path> cgroup_directory(const fs::path& root, const Mount& mount, std::string_view path) {
  if (mount.root != "/") {
    if (!path.starts_with(mount.root)) return std::nullopt;
    path.remove_prefix(mount.root.size());
    if (!path.empty() && path.front() != '/') return std::nullopt;
  }
  const fs::path relative = fs::path(path).relative_path();
  if (std::ranges::find(relative, "..") != relative.end()) return std::nullopt;
  return root / fs::path(mount.point).relative_path() / relative;
}

// A limit file's contents: a decimal number of bytes and a line feed; none
// for "max" or anything that is not such a number.
std::optional<std::size_t> parse_limit(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::size_t bytes = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), bytes);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return bytes;
}

}  // namespace

std::optional<std::size_t> cgroup_memory_limit(const fs::path& root) {
  const auto cgroups = read_file(root / "proc/self/cgroup");
  const auto mounts = read_file(root / "proc/self/mountinfo");
  if (!cgroups || !mounts) return std::nullopt;
  const auto cgroup = memory_cgroup(*cgroups);
  if (!cgroup) return std::nullopt;
  for (const auto line : split(*mounts, '\n')) {
    const auto mount = parse_mount(line);
    if (!mount) continue;
    const bool memory_v1 = mount->type == "cgroup" && lists(mount->options, "memory");
    if (cgroup->v1 ? !memory_v1 : mount->type != "cgroup2") continue;
    const auto directory = cgroup_directory(root, *mount, cgroup->path);
    if (!directory) return std::nullopt;
    const auto limit = read_file(*directory / (cgroup->v1 ? "memory.limit_in_bytes" : "memory.max"));
    return limit ? parse_limit(*limit) : std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::size_t> meminfo_total(const fs::path& root) {
  const auto meminfo = read_file(root / "proc/meminfo");
  if (!meminfo) return std::nullopt;
  constexpr std::string_view kTotal = "MemTotal:";
  for (auto line : split(*meminfo, '\n')) {
    if (!line.starts_with(kTotal)) continue;
    line.remove_prefix(kTotal.size());
    while (line.starts_with(' ')) line.remove_prefix(1);
    if (!line.ends_with(" kB")) return std::nullopt;
    line.remove_suffix(3);
    const auto kib = parse_limit(line);
    if (!kib || *kib > std::numeric_limits<std::size_t>::max() / 1024) return std::nullopt;
    return *kib * 1024;
  }
  return std::nullopt;
}

DefaultBudget default_budget_for(std::size_t physical, std::optional<std::size_t> limit) {
  DefaultBudget out;
  out.memory = physical;
  if (limit && *limit < physical) {
    out.memory = *limit;
    out.basis = MemoryBasis::Container;
  }
  out.bytes = std::clamp(out.memory / 8, kDefaultBudgetFloor, kDefaultBudgetCeiling);
  return out;
}

DefaultBudget default_budget() {
  if (const char* root = std::getenv(kMemoryFilesRootVariable.data()); root != nullptr && *root != '\0') {
    return default_budget_for(meminfo_total(root).value_or(0), cgroup_memory_limit(root));
  }
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  // Unknown, the machine's memory counts as none: the budget is the floor.
  const std::size_t physical =
      pages > 0 && page_size > 0 ? static_cast<std::size_t>(pages) * static_cast<std::size_t>(page_size) : 0;
  return default_budget_for(physical, cgroup_memory_limit("/"));
}

std::string describe(const DefaultBudget& budget) {
  return fmt::format("an eighth of the {} of {} MiB, at least {} and at most {} MiB",
                     budget.basis == MemoryBasis::Container ? "container's memory limit" : "machine's memory",
                     budget.memory / kMiBytes, kDefaultBudgetFloor / kMiBytes, kDefaultBudgetCeiling / kMiBytes);
}

}  // namespace corvane::service::net

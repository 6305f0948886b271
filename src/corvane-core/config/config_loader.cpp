/*
 * Loads the configuration from disk. Candidate paths are formed from the environment, the first
 * one naming a regular file is read whole, checked as UTF-8 and parsed, and the environment
 * overrides go on last. Without a candidate file the defaults take the place of the parsed result.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "corvane-core/config/corvane_config.hpp"
#include "corvane-core/text/utf8.hpp"

namespace corvane::core::config {

namespace {

// The file's bytes, or the system's error.
tl::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(std::error_code(errno, std::system_category()));
  std::string out;
  char buf[16 * 1024];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A directory can be opened read-only and fails only here, so it too ends as an I/O error.
    if (n < 0) {
      // A signal interrupted the call before any byte was read; trying again loses nothing.
      if (errno == EINTR) continue;
      // The code is taken before close, which may overwrite errno.
      const std::error_code ec(errno, std::system_category());
      ::close(fd);
      return tl::unexpected(ec);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// The candidate paths in search order, as formed from the variables that
// are set and UTF-8.
std::vector<std::filesystem::path> candidates(const identity::EnvLookup& env) {
  std::vector<std::filesystem::path> out;
  // This variable names the file itself; the two below name directories that the fixed tail is
  // joined to.
  if (auto v = identity::lookup_utf8(env, "CORVANE_CONFIG")) out.emplace_back(*v);
  if (auto v = identity::lookup_utf8(env, "XDG_CONFIG_HOME")) {
    out.push_back(std::filesystem::path(*v) / "corvane" / "config.toml");
  }
  if (auto v = identity::lookup_utf8(env, "HOME")) {
    out.push_back(std::filesystem::path(*v) / ".config" / "corvane" / "config.toml");
  }
  return out;
}

}  // namespace

tl::expected<CorvaneConfig, ConfigError> CorvaneConfig::read_file(const std::filesystem::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return tl::unexpected(ConfigError::io(bytes.error()));
  // Bad encoding is reported as an I/O error, before the parser sees the bytes.
  if (!text::is_utf8(*bytes)) return tl::unexpected(ConfigError::io(std::make_error_code(std::errc::illegal_byte_sequence)));
  auto config = from_toml(*bytes);
  if (!config) return tl::unexpected(ConfigError::parse(path.string() + ": " + config.error().render(*bytes)));
  return std::move(*config);
}

tl::expected<CorvaneConfig, ConfigError> CorvaneConfig::load() { return load(identity::process_env()); }

tl::expected<CorvaneConfig, ConfigError> CorvaneConfig::load(const identity::EnvLookup& env) {
  CorvaneConfig config;
  for (const auto& path : candidates(env)) {
    // With an error code the check does not throw; a path that cannot be examined counts as not
    // regular and the search goes on.
    std::error_code ec;
    // Follows links; a missing path, a dangling link or anything but a
    // regular file is passed over.
    if (!std::filesystem::is_regular_file(path, ec)) continue;
    auto read = read_file(path);
    // A chosen file that fails ends the load; later candidates are not a fallback for a broken
    // one.
    if (!read) return tl::unexpected(std::move(read.error()));
    config = std::move(*read);
    break;
  }
  config.apply_env_overrides(env);
  return config;
}

}  // namespace corvane::core::config

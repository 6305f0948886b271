#pragma once

#include <filesystem>
#include <string>

#include <tl/expected.hpp>

#include "corvane-core/identity/env_lookup.hpp"

namespace corvane::core::identity {

// The family's default directory for local sockets: "orbisk" inside the
// directory named by TMPDIR when that is set, else "/tmp/orbisk".
[[nodiscard]] std::filesystem::path default_socket_dir();
[[nodiscard]] std::filesystem::path default_socket_dir(const EnvLookup& lookup);

// Why a socket directory cannot be used.
struct SocketDirError {
  std::filesystem::path path;
  std::string reason;

  // "socket directory {path}: {reason}".
  [[nodiscard]] std::string to_string() const;
};

// Makes `dir` ready to hold this process's sockets. The directory sits in a
// place every user can write to, so it is created with mode 0700 when it is
// missing (its parent must exist), and an existing entry is refused when it is
// a symbolic link, not a directory, or owned by another user: otherwise
// another user could read or plant sockets there.
[[nodiscard]] tl::expected<void, SocketDirError> prepare_socket_dir(const std::filesystem::path& dir);

}  // namespace corvane::core::identity

/*
 * Picks the socket path by trying environment variables from the most specific to the most
 * general; the first one found decides, and the path is only composed, with no directory created
 * or checked.
 */
#include "corvane-service/cli/socket_path.hpp"

#include <filesystem>

namespace corvane::service::cli {

std::string resolve_socket_path(const core::identity::EnvLookup& lookup) {
  namespace fs = std::filesystem;
  using core::identity::lookup_utf8;
  constexpr const char* kFile = "corvane.sock";
  // This value is the whole path, file name included, so nothing is appended.
  if (auto path = lookup_utf8(lookup, "CORVANE_SOCKET")) return *path;
  if (auto dir = lookup_utf8(lookup, "ORBISK_SOCKET_DIR")) return (fs::path(*dir) / kFile).string();
  if (auto dir = lookup_utf8(lookup, "XDG_RUNTIME_DIR")) return (fs::path(*dir) / "orbisk" / kFile).string();
  const fs::path tmp = lookup_utf8(lookup, "TMPDIR").value_or("/tmp");
  // An empty USER counts as unset, which avoids a directory named "orbisk-". With USER "ana" and
  // no TMPDIR the path is /tmp/orbisk-ana/corvane.sock.
  if (auto user = lookup_utf8(lookup, "USER"); user && !user->empty()) {
    return (tmp / ("orbisk-" + *user) / kFile).string();
  }
  return (tmp / "orbisk" / kFile).string();
}

}  // namespace corvane::service::cli

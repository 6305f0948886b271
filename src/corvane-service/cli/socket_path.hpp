#pragma once

#include <string>

#include "corvane-core/identity/env_lookup.hpp"

namespace corvane::service::cli {

// Where the service's local socket lives: CORVANE_SOCKET; else
// "corvane.sock" in ORBISK_SOCKET_DIR, in XDG_RUNTIME_DIR/orbisk, in
// {temp_dir}/orbisk-{USER} when USER is set, or in {temp_dir}/orbisk.
[[nodiscard]] std::string resolve_socket_path(const core::identity::EnvLookup& lookup);

}  // namespace corvane::service::cli

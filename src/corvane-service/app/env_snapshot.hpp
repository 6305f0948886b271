#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "corvane-core/braid/context.hpp"
#include "corvane-core/identity/env_lookup.hpp"

namespace corvane::service::app {

// Settings read from the environment once, when the application state is
// built. A variable counts as set when it exists and its value is valid
// UTF-8.

// The directory holding the family's local sockets, the first rule that
// applies: ORBISK_SOCKET_DIR unchanged (even empty); XDG_RUNTIME_DIR/orbisk;
// TMPDIR/orbisk; "/tmp/orbisk".
[[nodiscard]] std::filesystem::path snapshot_socket_dir(const core::identity::EnvLookup& env);

// RPC_MAX_CONCURRENT_REQUESTS as an unsigned 64-bit decimal (an optional
// single "+", then digits only); anything else, or unset, gives 10. Zero is
// answered as 0.
[[nodiscard]] std::size_t snapshot_rpc_max_concurrent(const core::identity::EnvLookup& env);
inline constexpr std::size_t kDefaultRpcMaxConcurrent = 10;

// CORVANE_MEMORY_BUDGET_MB: the memory budget for what clients make the
// server hold, in MiB, as decimal digits only, from 32 to 1,048,576 (1 TiB).
// Unset or empty gives net::default_memory_budget(). Answers bytes, or for
// any other value the text that says what is wrong with it.
inline constexpr std::string_view kMemoryBudgetVariable = "CORVANE_MEMORY_BUDGET_MB";
[[nodiscard]] tl::expected<std::size_t, std::string> snapshot_memory_budget(const core::identity::EnvLookup& env);

// The braid context over TSMK_VOCAB_URI and TSMK_BASE_URI, read in that order.
[[nodiscard]] core::braid::BraidContext snapshot_braid_context(const core::identity::EnvLookup& env);

}  // namespace corvane::service::app

#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "corvane-core/braid/context.hpp"
#include "corvane-core/identity/env_lookup.hpp"
#include "corvane-service/net/default_budget.hpp"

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
// Unset or empty gives net::default_budget(). Answers the budget, or for any
// other value the text that says what is wrong with it.
inline constexpr std::string_view kMemoryBudgetVariable = "CORVANE_MEMORY_BUDGET_MB";
struct MemoryBudgetSetting {
  std::size_t bytes = 0;
  // How the default was found; none when the variable set the budget.
  std::optional<net::DefaultBudget> by_default;
};
[[nodiscard]] tl::expected<MemoryBudgetSetting, std::string> snapshot_memory_budget(
    const core::identity::EnvLookup& env);
// Where the budget came from, for the start-up line: "set by
// CORVANE_MEMORY_BUDGET_MB", or "default: " and what set the default.
[[nodiscard]] std::string memory_budget_origin(const MemoryBudgetSetting& setting);

// The braid context over TSMK_VOCAB_URI and TSMK_BASE_URI, read in that order.
[[nodiscard]] core::braid::BraidContext snapshot_braid_context(const core::identity::EnvLookup& env);

}  // namespace corvane::service::app

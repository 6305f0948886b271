/*
 * Parses environment variables, through the EnvLookup it is given, into typed settings. Bad input
 * is treated in two ways: a malformed request limit silently becomes the default, while a
 * malformed memory budget is answered as an error text for the caller to report.
 * snapshot_memory_budget also records how a default came about, which memory_budget_origin turns
 * into words.
 */
#include "corvane-service/app/env_snapshot.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include <fmt/format.h>

#include "corvane-service/net/memory_budget.hpp"

namespace corvane::service::app {

using core::identity::lookup_utf8;

std::filesystem::path snapshot_socket_dir(const core::identity::EnvLookup& env) {
  if (auto dir = lookup_utf8(env, "ORBISK_SOCKET_DIR")) return std::filesystem::path(*dir);
  if (auto dir = lookup_utf8(env, "XDG_RUNTIME_DIR")) return std::filesystem::path(*dir) / "orbisk";
  if (auto dir = lookup_utf8(env, "TMPDIR")) return std::filesystem::path(*dir) / "orbisk";
  return std::filesystem::path("/tmp/orbisk");
}

std::size_t snapshot_rpc_max_concurrent(const core::identity::EnvLookup& env) {
  const auto value = lookup_utf8(env, "RPC_MAX_CONCURRENT_REQUESTS");
  if (!value) return kDefaultRpcMaxConcurrent;
  std::string_view digits = *value;
  // from_chars takes no plus sign, so one is removed first: "+8" gives 8, while "++8" fails the
  // digit check and gives 10.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return kDefaultRpcMaxConcurrent;
  for (char c : digits) {
    if (c < '0' || c > '9') return kDefaultRpcMaxConcurrent;
  }
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Digits alone can still overflow: 18446744073709551616, one above the 64-bit maximum, gives 10.
  if (ec != std::errc() || end != digits.data() + digits.size()) return kDefaultRpcMaxConcurrent;
  return static_cast<std::size_t>(n);
}

tl::expected<MemoryBudgetSetting, std::string> snapshot_memory_budget(const core::identity::EnvLookup& env) {
  constexpr std::uint64_t kLowestMiB = net::kMinimumMemoryBudget / net::kMiB;
  constexpr std::uint64_t kHighestMiB = 1024 * 1024;
  const auto value = lookup_utf8(env, kMemoryBudgetVariable);
  if (!value || value->empty()) {
    const auto by_default = net::default_budget();
    return MemoryBudgetSetting{by_default.bytes, by_default};
  }
  const std::string_view digits = *value;
  std::uint64_t mib = 0;
  // all_of is true for an empty text, which was answered above. A plus sign is refused here,
  // unlike in the request limit.
  bool whole = std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
  if (whole) {
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mib);
    whole = ec == std::errc() && end == digits.data() + digits.size();
  }
  // The range is checked before the multiplication below, so the product stays at or under
  // 1,048,576 times kMiB. A number too large for 64 bits counts as not whole and gets the same
  // error text.
  if (!whole || mib < kLowestMiB || mib > kHighestMiB) {
    return tl::unexpected(fmt::format("{} must be a whole number of MiB from {} to {}, not \"{}\"",
                                      kMemoryBudgetVariable, kLowestMiB, kHighestMiB, digits));
  }
  return MemoryBudgetSetting{static_cast<std::size_t>(mib) * net::kMiB, std::nullopt};
}

std::string memory_budget_origin(const MemoryBudgetSetting& setting) {
  if (!setting.by_default) return fmt::format("set by {}", kMemoryBudgetVariable);
  return "default: " + net::describe(*setting.by_default);
}

core::braid::BraidContext snapshot_braid_context(const core::identity::EnvLookup& env) {
  std::string vocab = core::braid::tsmk_vocab_uri(env);
  std::string base = core::braid::tsmk_base_uri(env);
  return core::braid::BraidContext::with_uris(std::move(vocab), std::move(base));
}

}  // namespace corvane::service::app

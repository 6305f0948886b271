#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::core::identity {

// Maps an environment variable's name to its value, or to nothing when the
// variable is unset. Start-up code reads its environment through one of
// these so that tests can hand in a table instead of the process
// environment.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The variable from the process environment; a value that is not valid UTF-8
// counts as unset.
[[nodiscard]] std::optional<std::string> read_process_env(std::string_view name);

// A lookup over the process environment (read_process_env).
[[nodiscard]] EnvLookup process_env();

// Calls `lookup`, treating a value that is not valid UTF-8 as unset, so that
// every reader applies the rule whatever lookup it was given.
[[nodiscard]] std::optional<std::string> lookup_utf8(const EnvLookup& lookup, std::string_view name);

}  // namespace corvane::core::identity

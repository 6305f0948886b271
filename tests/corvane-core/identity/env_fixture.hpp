#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "corvane-core/identity/env_lookup.hpp"

namespace corvane::core::identity::testing {

// A fixed environment for readers that take an EnvLookup, so tests never read
// or change the process environment.
inline EnvLookup env(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace corvane::core::identity::testing

#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "corvane-core/identity/env_lookup.hpp"

namespace corvane::service::testing {

// An environment given as a table, so tests never touch the process's own.
inline core::identity::EnvLookup env_of(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace corvane::service::testing

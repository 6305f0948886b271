/*
 * Converts levels by plain casts in both directions, which is right only while the two enums
 * number their levels alike; the compile-time check stops the build if they drift apart.
 */
#pragma once

// Conversions between trace::Level and the logger's level. For sources that
// include the logging library anyway.

#include <spdlog/common.h>

#include "corvane-core/trace/level.hpp"

namespace corvane::core::trace {

// The casts accept any number, so a level added to Level needs its own comparison here.
static_assert(static_cast<int>(Level::trace) == spdlog::level::trace &&
              static_cast<int>(Level::debug) == spdlog::level::debug &&
              static_cast<int>(Level::info) == spdlog::level::info &&
              static_cast<int>(Level::warn) == spdlog::level::warn && static_cast<int>(Level::err) == spdlog::level::err &&
              static_cast<int>(Level::critical) == spdlog::level::critical &&
              static_cast<int>(Level::off) == spdlog::level::off);

[[nodiscard]] constexpr spdlog::level::level_enum to_spdlog(Level level) noexcept {
  return static_cast<spdlog::level::level_enum>(level);
}
[[nodiscard]] constexpr Level from_spdlog(spdlog::level::level_enum level) noexcept {
  return static_cast<Level>(level);
}

}  // namespace corvane::core::trace

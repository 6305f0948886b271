#pragma once

#include <cstdint>
#include <ostream>
#include <string_view>

namespace corvane::core::ambrel {

// Where a service object is in its life. Starting and Stopping last only
// while start or stop runs; nothing enters Failed, and start treats it like
// Stopped.
enum class AmbrelState : std::uint8_t { Created, Starting, Running, Stopping, Stopped, Failed };

// "created", "starting", "running", "stopping", "stopped", "failed".
[[nodiscard]] std::string_view to_string(AmbrelState state);
std::ostream& operator<<(std::ostream& os, AmbrelState state);

}  // namespace corvane::core::ambrel

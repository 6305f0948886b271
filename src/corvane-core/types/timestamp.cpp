/*
 * Prints timestamps as bare nanosecond counts and reads the system clock.
 */
#include "corvane-core/types/timestamp.hpp"

#include <chrono>

namespace corvane::core::types {

std::ostream& operator<<(std::ostream& os, Timestamp t) { return os << t.nanos; }

std::uint64_t current_timestamp_nanos() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // Clamping comes before the cast, which would turn -1 into 18446744073709551615.
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

}  // namespace corvane::core::types

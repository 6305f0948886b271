/*
 * Converts clock times to whole seconds since the epoch and prints both second counters.
 */
#include "corvane-core/privacy/seconds.hpp"

namespace corvane::core::privacy {

SystemTimeSecs SystemTimeSecs::from(std::chrono::system_clock::time_point t) noexcept {
  // floor rounds towards minus infinity: 1.9 s gives 1 and -0.5 s gives -1.
  const auto since = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  // Negative counts are clamped before the cast, since -1 would otherwise wrap to the largest
  // 64-bit value.
  return SystemTimeSecs{since > 0 ? static_cast<std::uint64_t>(since) : 0};
}

std::ostream& operator<<(std::ostream& os, const DurationSecs& d) { return os << "DurationSecs(" << d.secs << ")"; }
std::ostream& operator<<(std::ostream& os, const SystemTimeSecs& t) {
  return os << "SystemTimeSecs(" << t.secs << ")";
}

}  // namespace corvane::core::privacy

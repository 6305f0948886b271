/*
 * Renders a health status as text, with the reason after a colon for every kind but healthy.
 */
#include "corvane-core/ambrel/health.hpp"

namespace corvane::core::ambrel {

std::string HealthStatus::to_string() const {
  switch (kind_) {
    case Kind::Healthy: return "healthy";
    case Kind::Degraded: return "degraded: " + reason_;
    case Kind::Unhealthy: break;
  }
  return "unhealthy: " + reason_;
}

std::ostream& operator<<(std::ostream& os, const HealthStatus& s) { return os << s.to_string(); }

}  // namespace corvane::core::ambrel

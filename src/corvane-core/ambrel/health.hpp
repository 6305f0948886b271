#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace corvane::core::ambrel {

// How a service object is doing: healthy, or degraded or unhealthy for a
// reason.
class HealthStatus {
 public:
  enum class Kind : std::uint8_t { Healthy, Degraded, Unhealthy };

  [[nodiscard]] static HealthStatus healthy() { return HealthStatus(Kind::Healthy, {}); }
  [[nodiscard]] static HealthStatus degraded(std::string reason) { return {Kind::Degraded, std::move(reason)}; }
  [[nodiscard]] static HealthStatus unhealthy(std::string reason) { return {Kind::Unhealthy, std::move(reason)}; }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // Empty when healthy.
  [[nodiscard]] const std::string& reason() const noexcept { return reason_; }

  // "healthy", "degraded: {reason}", "unhealthy: {reason}".
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const HealthStatus&, const HealthStatus&) = default;

 private:
  HealthStatus(Kind kind, std::string reason) : kind_(kind), reason_(std::move(reason)) {}

  Kind kind_;
  std::string reason_;
};

std::ostream& operator<<(std::ostream& os, const HealthStatus& s);

// One thing a health check looked at, and what it found.
struct HealthCheck {
  std::string name;
  bool healthy = false;
  std::optional<std::string> message;

  friend bool operator==(const HealthCheck&, const HealthCheck&) = default;
};

// A service object's answer to a health check. The status is set on its
// own; it is not derived from the checks.
struct HealthReport {
  std::string name;
  std::string version;
  HealthStatus status = HealthStatus::healthy();
  std::vector<HealthCheck> checks;  // in the order added
  std::uint64_t timestamp = 0;      // nanoseconds since the epoch, 0 before it

  // The report with `check` appended.
  [[nodiscard]] HealthReport with_check(HealthCheck check) && {
    checks.push_back(std::move(check));
    return std::move(*this);
  }
  // The report with its status replaced.
  [[nodiscard]] HealthReport with_status(HealthStatus new_status) && {
    status = std::move(new_status);
    return std::move(*this);
  }
};

}  // namespace corvane::core::ambrel

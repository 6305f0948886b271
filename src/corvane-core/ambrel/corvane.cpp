/*
 * Moves a service object through its life cycle and derives its health from the current state
 * alone. Both start and stop check the state first, so a refused call returns before anything
 * changes or is logged; an accepted one passes through a transitional state and reaches the final
 * one within the same call. Events go through one helper to the sink given at construction.
 */
#include "corvane-core/ambrel/corvane.hpp"

#include "corvane-core/types/timestamp.hpp"
#include "corvane-core/version.hpp"

namespace corvane::core::ambrel {

Corvane::Corvane(config::CorvaneConfig config) : Corvane(std::move(config), stdout_log_sink()) {}

Corvane::Corvane(config::CorvaneConfig config, LogSink log) : config_(std::move(config)), log_(std::move(log)) {}

void Corvane::log(LogLevel level, std::string_view message, std::initializer_list<LogField> fields) const {
  // Calling an empty std::function throws std::bad_function_call, so an object built with an empty
  // sink drops its events instead.
  if (log_) log_(level, message, std::span<const LogField>(fields.begin(), fields.size()));
}

tl::expected<void, error::CorvaneError> Corvane::start() {
  if (state_ == AmbrelState::Starting || state_ == AmbrelState::Running || state_ == AmbrelState::Stopping) {
    return tl::unexpected(error::CorvaneError::ambrel_already_running());
  }
  // Set before the first event, so a sink that reads the state during start sees Starting.
  state_ = AmbrelState::Starting;
  log(LogLevel::Info, "Corvane starting...", {{"name", config_.name}});
  initialize_subsystems();
  state_ = AmbrelState::Running;
  log(LogLevel::Info, "Corvane running", {{"name", config_.name}});
  return {};
}

void Corvane::initialize_subsystems() {
  // These are debug events, which the default standard output sink filters out.
  log(LogLevel::Debug, "Initializing storage", {{"backend", config_.storage.backend.debug_string()}});
  if (config_.listener.session_events) log(LogLevel::Debug, "SessionEvents capability listener enabled");
  if (config_.listener.anchoring) log(LogLevel::Debug, "Anchoring capability listener enabled");
  if (config_.listener.compute) log(LogLevel::Debug, "Compute capability listener enabled");
}

tl::expected<void, error::CorvaneError> Corvane::stop() {
  if (state_ != AmbrelState::Running) {
    // The state is still unchanged here, so stopping a new object reports "created".
    return tl::unexpected(error::CorvaneError(error::CorvaneError::Kind::AmbrelNotRunning,
                                              std::string(to_string(state_))));
  }
  state_ = AmbrelState::Stopping;
  log(LogLevel::Info, "Corvane stopping...", {{"name", config_.name}});
  log(LogLevel::Debug, "Flushing storage and stopping listeners");
  state_ = AmbrelState::Stopped;
  log(LogLevel::Info, "Corvane stopped", {{"name", config_.name}});
  return {};
}

HealthStatus Corvane::health_status() const {
  if (state_ == AmbrelState::Running) return HealthStatus::healthy();
  return HealthStatus::unhealthy("state: " + std::string(to_string(state_)));
}

HealthReport Corvane::health_check() const {
  HealthReport report;
  report.name = config_.name;
  report.version = std::string(kServiceVersion);
  report.timestamp = types::current_timestamp_nanos();
  report.status = health_status();
  // with_check accepts only an rvalue report, hence the move. The check repeats the test made in
  // health_status, so its flag and the report's status agree.
  return std::move(report).with_check(
      HealthCheck{"state", state_ == AmbrelState::Running, std::string(to_string(state_))});
}

}  // namespace corvane::core::ambrel

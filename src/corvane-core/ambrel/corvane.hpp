#pragma once

#include <tl/expected.hpp>

#include "corvane-core/ambrel/ambrel_state.hpp"
#include "corvane-core/ambrel/health.hpp"
#include "corvane-core/ambrel/log_sink.hpp"
#include "corvane-core/config/corvane_config.hpp"
#include "corvane-core/error/corvane_error.hpp"

namespace corvane::core::ambrel {

// An embedded service object: its configuration, a small life cycle that
// start and stop move through (logging each step), and a health answer
// derived from where it is in that cycle.
//
// Concurrency: no lock of its own. start and stop need exclusive access,
// the health operations shared access.
class Corvane {
 public:
  // A new object in state Created, logging to standard output.
  explicit Corvane(config::CorvaneConfig config);
  Corvane(config::CorvaneConfig config, LogSink log);

  // From Created, Stopped or Failed: Starting, then Running, logging
  // "Corvane starting...", the subsystems' debug lines and "Corvane
  // running". From Starting, Running or Stopping: "ambrel already running",
  // state unchanged, nothing logged.
  [[nodiscard]] tl::expected<void, error::CorvaneError> start();
  // From Running: Stopping, then Stopped, logging "Corvane stopping...",
  // "Flushing storage and stopping listeners" (debug) and "Corvane
  // stopped". From any other state: "ambrel not running, current state:
  // {state}", state unchanged, nothing logged.
  [[nodiscard]] tl::expected<void, error::CorvaneError> stop();

  // Healthy when running, otherwise unhealthy with "state: {state}".
  [[nodiscard]] HealthStatus health_status() const;
  // A new report: the configured name, version "0.7.61", the status above,
  // now, and the one check made: "state", healthy when running, with the
  // state as its message. (The object looks at nothing else, so it reports
  // nothing else.)
  [[nodiscard]] HealthReport health_check() const;

  [[nodiscard]] AmbrelState state() const noexcept { return state_; }
  [[nodiscard]] const config::CorvaneConfig& config() const noexcept { return config_; }

 private:
  void initialize_subsystems();
  void log(LogLevel level, std::string_view message, std::initializer_list<LogField> fields = {}) const;

  // Constant after construction.
  config::CorvaneConfig config_;
  LogSink log_;
  // Changed only by start and stop.
  AmbrelState state_ = AmbrelState::Created;
};

}  // namespace corvane::core::ambrel

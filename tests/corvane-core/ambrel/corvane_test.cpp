#include <gtest/gtest.h>

#include "corvane-core/ambrel/corvane.hpp"

namespace corvane::core::ambrel {
namespace {

// Collects every event as "LEVEL message key=value…".
struct Recorder {
  std::vector<std::string> lines;
  LogSink sink() {
    return [this](LogLevel level, std::string_view message, std::span<const LogField> fields) {
      std::string line = std::string(level_text(level)) + " " + std::string(message);
      for (const auto& f : fields) line += " " + std::string(f.key) + "=" + f.value;
      lines.push_back(std::move(line));
    };
  }
};

config::CorvaneConfig named(std::string name) {
  config::CorvaneConfig c;
  c.name = std::move(name);
  return c;
}

TEST(Corvane, StartAndStopLogTheirSteps) {
  Recorder log;
  Corvane c(named("alpha"), log.sink());
  EXPECT_EQ(c.state(), AmbrelState::Created);
  ASSERT_TRUE(c.start());
  EXPECT_EQ(c.state(), AmbrelState::Running);
  ASSERT_TRUE(c.stop());
  EXPECT_EQ(c.state(), AmbrelState::Stopped);
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           "INFO Corvane starting... name=alpha",
                           "DEBUG Initializing storage backend=Memory",
                           "DEBUG SessionEvents capability listener enabled",
                           "DEBUG Anchoring capability listener enabled",
                           "DEBUG Compute capability listener enabled",
                           "INFO Corvane running name=alpha",
                           "INFO Corvane stopping... name=alpha",
                           "DEBUG Flushing storage and stopping listeners",
                           "INFO Corvane stopped name=alpha",
                       }));
}

TEST(Corvane, ListenerSwitchesAndBackendShapeTheStartLines) {
  Recorder log;
  config::CorvaneConfig cfg = config::CorvaneConfig::builder().storage_backend(config::StorageBackend::custom("s3")).build();
  cfg.listener.session_events = false;
  cfg.listener.anchoring = false;
  cfg.listener.compute = false;
  Corvane c(std::move(cfg), log.sink());
  ASSERT_TRUE(c.start());
  EXPECT_EQ(log.lines, (std::vector<std::string>{"INFO Corvane starting... name=Corvane",
                                                 "DEBUG Initializing storage backend=Custom(\"s3\")",
                                                 "INFO Corvane running name=Corvane"}));
}

TEST(Corvane, TransitionsRefusedLeaveStateAndLogAlone) {
  Recorder log;
  Corvane c(named("n"), log.sink());
  auto stopped = c.stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().to_string(), "ambrel not running, current state: created");
  EXPECT_EQ(c.state(), AmbrelState::Created);
  EXPECT_TRUE(log.lines.empty());

  ASSERT_TRUE(c.start());
  const std::size_t logged = log.lines.size();
  auto again = c.start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "ambrel already running");
  EXPECT_EQ(c.state(), AmbrelState::Running);
  EXPECT_EQ(log.lines.size(), logged);

  ASSERT_TRUE(c.stop());
  auto twice = c.stop();
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().to_string(), "ambrel not running, current state: stopped");
  ASSERT_TRUE(c.start());  // start, stop, start
  EXPECT_EQ(c.state(), AmbrelState::Running);
}

// The report used to claim a healthy "storage" check that was never made;
// it names only what the object looked at: its state.
TEST(Corvane, HealthFollowsTheStateAndReportsOnlyWhatWasChecked) {
  Corvane c(named("h"), LogSink());
  EXPECT_EQ(c.health_status(), HealthStatus::unhealthy("state: created"));
  HealthReport r = c.health_check();
  EXPECT_EQ(r.name, "h");
  EXPECT_EQ(r.version, "0.7.61");
  EXPECT_GT(r.timestamp, 0u);
  EXPECT_EQ(r.status.to_string(), "unhealthy: state: created");
  EXPECT_EQ(r.checks, (std::vector<HealthCheck>{{"state", false, "created"}}));

  ASSERT_TRUE(c.start());
  r = c.health_check();
  EXPECT_EQ(r.status, HealthStatus::healthy());
  EXPECT_EQ(r.status.to_string(), "healthy");
  EXPECT_EQ(r.checks, (std::vector<HealthCheck>{{"state", true, "running"}}));

  ASSERT_TRUE(c.stop());
  r = c.health_check();
  EXPECT_EQ(r.status.to_string(), "unhealthy: state: stopped");
  for (const auto& check : r.checks) EXPECT_NE(check.name, "storage");

  r = std::move(r).with_status(HealthStatus::degraded("slow")).with_check({"disk", true, std::nullopt});
  EXPECT_EQ(r.status.to_string(), "degraded: slow");
  EXPECT_EQ(r.checks.back(), (HealthCheck{"disk", true, std::nullopt}));
}

TEST(AmbrelState, DisplayTexts) {
  const std::pair<AmbrelState, std::string_view> cases[] = {
      {AmbrelState::Created, "created"},   {AmbrelState::Starting, "starting"}, {AmbrelState::Running, "running"},
      {AmbrelState::Stopping, "stopping"}, {AmbrelState::Stopped, "stopped"},   {AmbrelState::Failed, "failed"},
  };
  for (const auto& [state, text] : cases) EXPECT_EQ(to_string(state), text);
}

}  // namespace
}  // namespace corvane::core::ambrel

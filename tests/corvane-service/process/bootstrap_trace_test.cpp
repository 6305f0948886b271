/*
 * Runs the bootstrap through its inner and its outer operation and checks the span chain on the
 * records it logs. Each case has its own capture, set up before the run and read after one more
 * record is logged outside it. That last record shows that the spans have been left again.
 */
#include <map>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "../../corvane-integration/fake_registry.hpp"
#include "corvane-core/trace/capture.hpp"
#include "corvane-service/bootstrap/infant_bootstrap.hpp"

namespace corvane::service::bootstrap {
namespace {

using core::trace::Capture;
using core::trace::Level;

// Every record of the bootstrap is written inside its spans, the one of the
// operation called and, from the outer operation, both; nothing after it.
TEST(BootstrapSpans, EveryRecordCarriesTheBootstrapSpans) {
  const struct {
    bool outer;
    std::string chain;
  } cases[] = {
      {false, "infant_bootstrap_with_config_and_reader"},
      {true, "infant_bootstrap_with_config:infant_bootstrap_with_config_and_reader"},
  };
  for (const auto& c : cases) {
    // Debug level is needed because the bootstrap writes part of its records at that level.
    const Capture capture(Level::debug);
    integration::testing::Runner run;
    BootstrapConfig config;
    const auto lookup = [](std::string_view name) -> std::optional<std::string> {
      if (name == "AMBREL_INSTANCE_ID") return "abc";
      return std::nullopt;
    };
    auto booted = c.outer ? run(infant_bootstrap_with_config(config, BootstrapOptions{}))
                          : run(infant_bootstrap_with_config_and_reader(config, lookup, BootstrapOptions{}));
    ASSERT_TRUE(booted) << booted.error().to_string();
    spdlog::info("after the bootstrap");

    const auto records = capture.records();
    // At least ten records from the bootstrap, plus the one logged after it.
    ASSERT_GE(records.size(), 11u);
    int inside = 0;
    for (const auto& r : records) {
      if (r.message == "after the bootstrap") {
        EXPECT_EQ(r.chain(), "") << c.chain;
        continue;
      }
      // Records of other targets are passed over, since nothing is claimed about their spans.
      if (r.message.starts_with("corvane_service::bootstrap: ") || r.message.starts_with("corvane_service::factory: ")) {
        ++inside;
        EXPECT_EQ(r.chain(), c.chain) << r.message;
        for (const auto& span : r.spans) {
          EXPECT_EQ(span.level, Level::info);
          EXPECT_TRUE(span.fields.empty());
        }
      }
    }
    // Without this count, a changed target prefix would match no record and the test would pass
    // unchecked.
    EXPECT_GE(inside, 10) << c.chain;
  }
}

}  // namespace
}  // namespace corvane::service::bootstrap

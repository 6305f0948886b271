/*
 * Pins down which texts duration_secs::parse reads as whole seconds, and the exact fault text for
 * those it refuses. One table feeds one loop, where a row holding a number must parse and a row
 * holding nullopt must fail with its message.
 */
#include <gtest/gtest.h>

#include "corvane-core/config/duration_secs.hpp"

namespace corvane::core::config {
namespace {

TEST(DurationSecs, TextForms) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> secs;
    std::string_view fault;
  };
  // Trailing lowercase s characters are all dropped before the number is read: "45ss" gives 45,
  // "sss" leaves an empty string and "+s" leaves a plus with no digit. One leading plus is
  // allowed. The limit is 2^64 - 1, and one more overflows.
  const Case cases[] = {
      {"45", 45, ""},
      {"45s", 45, ""},
      {"45ss", 45, ""},
      {"+45", 45, ""},
      {"0", 0, ""},
      {"18446744073709551615", 18446744073709551615ULL, ""},
      {"", std::nullopt, "cannot parse integer from empty string"},
      {"s", std::nullopt, "cannot parse integer from empty string"},
      {"sss", std::nullopt, "cannot parse integer from empty string"},
      {"+", std::nullopt, "invalid digit found in string"},
      {"+s", std::nullopt, "invalid digit found in string"},
      {"++1", std::nullopt, "invalid digit found in string"},
      {"-1", std::nullopt, "invalid digit found in string"},
      {"1m", std::nullopt, "invalid digit found in string"},
      {"500ms", std::nullopt, "invalid digit found in string"},
      {"5m", std::nullopt, "invalid digit found in string"},
      {"1.5", std::nullopt, "invalid digit found in string"},
      {"30S", std::nullopt, "invalid digit found in string"},
      {" 30s", std::nullopt, "invalid digit found in string"},
      {"30 s", std::nullopt, "invalid digit found in string"},
      {"18446744073709551616", std::nullopt, "number too large to fit in target type"},
      {"99999999999999999999999s", std::nullopt, "number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = duration_secs::parse(c.text);
    if (c.secs) {
      ASSERT_TRUE(d) << d.error();
      EXPECT_EQ(d->count(), *c.secs);
    } else {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error(), c.fault);
    }
  }
}

}  // namespace
}  // namespace corvane::core::config

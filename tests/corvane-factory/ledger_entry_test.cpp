/*
 * Runs parse_ledger_entry over a table that pins the accepted form: exactly two bars, two leading
 * parts that may be empty, and a decimal index with at most one plus sign that must fit in 64
 * bits.
 */
#include "corvane-factory/ledger_entry.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace corvane::factory {
namespace {

// The three expected parts count only where parses is true; refused rows leave them empty or 0.
struct Case {
  std::optional<std::string> text;
  bool parses;
  std::string tholk_id;
  std::string entry_hash;
  std::uint64_t index;
};

TEST(ParseLedgerEntry, Table) {
  const Case cases[] = {
      {"c|h|7", true, "c", "h", 7},
      {"c|h|+7", true, "c", "h", 7},
      {"||0", true, "", "", 0},
      {"c|h|18446744073709551615", true, "c", "h", 18446744073709551615ull},
      {"c|h|18446744073709551616", false, "", "", 0},
      {"c|h|", false, "", "", 0},
      {"c|h|+", false, "", "", 0},
      {"c|h|-1", false, "", "", 0},
      {"c|h|7a", false, "", "", 0},
      {"c|h| 7", false, "", "", 0},
      {"c|h|++7", false, "", "", 0},
      {"c|h", false, "", "", 0},
      {"c|h|7|x", false, "", "", 0},
      {"", false, "", "", 0},
      {std::nullopt, false, "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("<absent>"));
    // An absent text is passed on as absent, not as an empty view, so the two last rows stay
    // different inputs.
    const auto parsed =
        parse_ledger_entry(c.text ? std::optional<std::string_view>(*c.text) : std::nullopt);
    ASSERT_EQ(parsed.has_value(), c.parses);
    if (!parsed) continue;
    EXPECT_EQ(parsed->tholk_id.str(), c.tholk_id);
    EXPECT_EQ(parsed->entry_hash.str(), c.entry_hash);
    EXPECT_EQ(parsed->index, c.index);
  }
}

}  // namespace
}  // namespace corvane::factory

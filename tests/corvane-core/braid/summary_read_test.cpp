// A meta-braid holds its summary's text once, and reading the braid back
// held it twice: the braid type, internally tagged, was read from a buffer
// of its whole value, and its fields were copied out of a copy of that
// buffer. The count of what reading holds said as much, so a store refused
// a summary of half its stored share as too large ("would hold 4204272
// bytes" of a 2 MiB criteria at a 64 MiB budget). Each summary text of a
// meta-braid, in each JSON shape of its braid type, is now held once: the
// count of reading the braid back stays close to what the braid holds, and
// never below what reading it holds.
#include <string>

#include <gtest/gtest.h>

#include "corvane-core/braid/braid_footprint.hpp"
#include "corvane-core/braid/builder.hpp"
#include "corvane-core/encoding/api.hpp"
#include "corvane-core/hash/sha256.hpp"
#include "encoding/heap_peak.hpp"

namespace corvane::core::braid {
namespace {

constexpr std::size_t kText = 2 * 1024 * 1024;

Braid meta_braid(SummaryType summary) {
  Braid b = Braid::builder()
                .data_hash(hash::sha256("members"))
                .mime_type("application/vnd.meta-braid")
                .with_size(0)
                .attributed_to(agents::Did("did:key:a"))
                .build()
                .value();
  b.braid_type = BraidType::Collection{1, std::move(summary)};
  b.was_derived_from.emplace_back(entities::EntityReference::ById{types::BraidId("urn:braid:member")});
  return b;
}

TEST(SummaryRead, TheSummaryTextIsHeldOnceWhileTheBraidIsRead) {
  const std::string text(kText, 's');
  const struct {
    const char* what;
    SummaryType summary;
  } summaries[] = {
      {"custom criteria", SummaryType::Custom{text}},
      {"a session", SummaryType::Session{text}},
      {"an activity group", SummaryType::ActivityGroup{text}},
  };
  for (const auto& s : summaries) {
    const Braid b = meta_braid(s.summary);
    const std::string written = encoding::to_json_text(b);
    // The type in its two object shapes (the tag first, as written, and
    // last), and as an array.
    const std::size_t at = written.find(R"({"type":"Collection")");
    ASSERT_NE(at, std::string::npos);
    const std::size_t end = written.find(R"(,"data_hash")", at);
    ASSERT_NE(end, std::string::npos);
    const std::string type = written.substr(at, end - at);
    const std::string summary_text = type.substr(type.find(R"("summary_type":)") + 15, std::string::npos);
    const std::string shapes[] = {
        type,
        R"({"member_count":1,"summary_type":)" + summary_text.substr(0, summary_text.size() - 1) +
            R"(,"type":"Collection"})",
        R"(["Collection",1,)" + summary_text.substr(0, summary_text.size() - 1) + "]",
    };
    for (const std::string& shape : shapes) {
      SCOPED_TRACE(std::string(s.what) + ": " + shape.substr(0, 60));
      const std::string shaped = written.substr(0, at) + shape + written.substr(end);
      const auto read = encoding::from_json_text<Braid>(shaped);
      ASSERT_TRUE(read) << read.error().to_string();
      EXPECT_TRUE(read->braid_type == b.braid_type);
      const std::size_t peak = corvane::testing::peak_during([&] { return encoding::from_json_text<Braid>(shaped); });
      const auto counted = decoded_footprint(shaped);
      ASSERT_TRUE(counted) << counted.error().to_string();
      EXPECT_GE(*counted, peak);
      // Once, and a little of everything else: not twice.
      EXPECT_LT(*counted, kText + kText / 4);
      EXPECT_LT(peak, kText + kText / 4);
    }
  }
}

}  // namespace
}  // namespace corvane::core::braid

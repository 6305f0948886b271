/*
 * Fixes the outside forms of DataSubjectRequest: JSON text, JSON value, compact bytes and debug
 * output. A table of the five kinds is written and read back through each encoding, then malformed
 * input is checked against exact messages. The text reader and the value reader word some refusals
 * differently, so they are tested apart.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <nlohmann/json.hpp>

#include "corvane-core/encoding/api.hpp"
#include "corvane-core/privacy/data_subject_request.hpp"

namespace corvane::core::privacy {
namespace {

using agents::Did;
using encoding::compact::Bytes;
using R = DataSubjectRequest;

TEST(DataSubjectRequest, EveryKindInBothShapes) {
  const Did s("did:s");
  struct Case {
    R request;
    std::string_view json;
    Bytes compact;
  };
  // Compact form is the variant index, then the fields in order, with strings preceded by their
  // length. Portability with Csv reads as 1 for the variant, 5 and the bytes of "did:s", then 2
  // for Csv, the third format. Reordering the variants of the request or of its enums would change
  // these bytes.
  const Case cases[] = {
      {{R::Access{s}}, R"({"Access":{"subject":"did:s"}})", {0, 5, 'd', 'i', 'd', ':', 's'}},
      {{R::Portability{s, ExportFormat::Csv}}, R"({"Portability":{"subject":"did:s","format":"Csv"}})",
       {1, 5, 'd', 'i', 'd', ':', 's', 2}},
      {{R::Objection{s, ProcessingType::Analytics}}, R"({"Objection":{"subject":"did:s","processing":"Analytics"}})",
       {2, 5, 'd', 'i', 'd', ':', 's', 2}},
      {{R::Erasure{s, ErasureReason::Objection}}, R"({"Erasure":{"subject":"did:s","reason":"Objection"}})",
       {3, 5, 'd', 'i', 'd', ':', 's', 4}},
      {{R::Rectification{s, "email", "a@b"}},
       R"({"Rectification":{"subject":"did:s","field":"email","corrected_value":"a@b"}})",
       {4, 5, 'd', 'i', 'd', ':', 's', 5, 'e', 'm', 'a', 'i', 'l', 3, 'a', '@', 'b'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(encoding::to_json_text(c.request), c.json);
    // The reader's result is compared directly with the request, so a read error also fails the
    // check.
    EXPECT_EQ(encoding::from_json_text<R>(c.json), c.request);
    EXPECT_EQ(encoding::from_json_value<R>(encoding::to_json_value(c.request)), c.request);
    EXPECT_EQ(encoding::to_compact(c.request), c.compact);
    // The size is computed by a separate call and has to agree with the bytes really written.
    EXPECT_EQ(encoding::compact_size(c.request), c.compact.size());
    EXPECT_EQ(encoding::from_compact<R>(c.compact), c.request);
  }
}

TEST(DataSubjectRequest, ReadersRefuseBadInput) {
  // These go through the value reader. Variant names are matched with case, so "json" is refused
  // although `Json` exists, and a bare "Access" is taken as a variant without the payload it
  // needs.
  const std::pair<std::string_view, std::string> cases[] = {
      {R"("Access")", "invalid type: unit variant, expected struct variant"},
      {R"({"Erasure":{"subject":"did:s"}})", "missing field `reason`"},
      {R"({"Erasure":{"subject":"did:s","reason":"Bored"}})",
       "unknown variant `Bored`, expected one of `ConsentWithdrawn`, `NoLongerNecessary`, `UnlawfulProcessing`, "
       "`LegalObligation`, `Objection`"},
      {R"({"Portability":{"subject":"did:s","format":"json"}})",
       "unknown variant `json`, expected one of `Json`, `JsonLd`, `Csv`"},
      {R"({"Delete":{}})",
       "unknown variant `Delete`, expected one of `Access`, `Portability`, `Objection`, `Erasure`, `Rectification`"},
      {R"(1)", "invalid type: integer `1`, expected string or map"},
  };
  for (const auto& [json, message] : cases) {
    auto v = encoding::from_json_value<R>(nlohmann::json::parse(json));
    ASSERT_FALSE(v.has_value()) << json;
    EXPECT_EQ(v.error().to_string(), message) << json;
  }
  // message() gives the text without the line and column that to_string() adds for text input.
  EXPECT_EQ(encoding::from_json_text<R>(R"({"Rectification":["did:s","f"]})").error().message(),
            "invalid length 2, expected struct variant DataSubjectRequest::Rectification with 3 elements");
  // The same input, 1, was refused above by the value reader with "expected string or map"; the
  // text reader names the enum instead.
  EXPECT_EQ(encoding::from_json_text<R>("1").error().message(),
            "invalid type: integer `1`, expected enum DataSubjectRequest");
  // With five variants the last valid index is 4, so 5 is the first value out of range; for the
  // three export formats it is 3.
  EXPECT_EQ(encoding::from_compact<R>(Bytes{5}).error().to_string(),
            "invalid value: integer `5`, expected variant index 0 <= i < 5");
  EXPECT_EQ(encoding::from_compact<ExportFormat>(Bytes{3}).error().to_string(),
            "invalid value: integer `3`, expected variant index 0 <= i < 3");
}

}  // namespace
}  // namespace corvane::core::privacy

namespace corvane::core::privacy {
namespace {

TEST(DataSubjectRequest, DebugText) {
  // Streams the request through operator<<, the one output under test here.
  auto text = [](const DataSubjectRequest& r) {
    std::ostringstream os;
    os << r;
    return os.str();
  };
  const agents::Did subject("did:key:a");
  EXPECT_EQ(text({DataSubjectRequest::Access{subject}}), "Access { subject: Did(\"did:key:a\") }");
  EXPECT_EQ(text({DataSubjectRequest::Erasure{subject, ErasureReason::LegalObligation}}),
            "Erasure { subject: Did(\"did:key:a\"), reason: LegalObligation }");
  // Quotes inside a string are escaped in the debug text: A "B" is printed as "A \"B\"".
  EXPECT_EQ(text({DataSubjectRequest::Rectification{subject, "name", "A \"B\""}}),
            "Rectification { subject: Did(\"did:key:a\"), field: \"name\", corrected_value: \"A \\\"B\\\"\" }");
}

}  // namespace
}  // namespace corvane::core::privacy

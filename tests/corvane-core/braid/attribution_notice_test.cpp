#include <gtest/gtest.h>

#include <sstream>
#include <nlohmann/json.hpp>

#include "corvane-core/braid/fennick/attribution_notice.hpp"
#include "corvane-core/braid/fennick/license.hpp"
#include "corvane-core/encoding/api.hpp"

namespace corvane::core::braid::fennick {
namespace {

TEST(AttributionNotice, NoticeText) {
  struct Case {
    AttributionNotice notice;
    std::string text;
  };
  const Case cases[] = {
      {{"T", "L", {"A", "B"}, ContentCategory::Data}, "T by A, B \u2014 licensed under L (data)"},
      {{"T", "L", {}, ContentCategory::Code}, "T by Unknown contributors \u2014 licensed under L (code)"},
      {{"T", "L", {""}, ContentCategory::Model}, "T by  \u2014 licensed under L (model)"},
      {{"T", "L", {"Solo"}, ContentCategory::GameMechanic}, "T by Solo \u2014 licensed under L (game mechanic)"},
      {{"", "L", {"A"}, ContentCategory::CreativeContent}, " by A \u2014 licensed under L (creative content)"},
      {{"T", "", {"A"}, ContentCategory::Documentation}, "T by A \u2014 licensed under  (documentation)"},
      {{"T", "MIT OR Apache-2.0", {"A", "", "C"}, ContentCategory::MixedContent},
       "T by A, , C \u2014 licensed under MIT OR Apache-2.0 (mixed content)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.notice.generate_notice_text(), c.text);
    std::ostringstream os;
    os << c.notice;
    EXPECT_EQ(os.str(), c.text);
  }
}

TEST(AttributionNotice, LicenseExpressionText) {
  EXPECT_EQ((LicenseExpression{{LicenseId::Mit, LicenseId::Apache20}}.text()), "MIT OR Apache-2.0");
  EXPECT_EQ((LicenseExpression{{LicenseId::CcBySa40}}.text()), "CC-BY-SA-4.0");
  EXPECT_EQ(LicenseExpression{}.text(), "");
}

TEST(AttributionNotice, SerialisedFormsAndReaderNames) {
  const AttributionNotice n{"T", "MIT", {"A"}, ContentCategory::Data};
  const std::string text = encoding::to_json_text(n);
  EXPECT_EQ(text, R"({"title":"T","license":"MIT","contributors":["A"],"category":"Data"})");
  auto back = encoding::from_json_text<AttributionNotice>(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, n);
  auto bytes = encoding::to_compact(n);
  EXPECT_EQ(bytes.size(), encoding::compact_size(n));
  auto from_bytes = encoding::from_compact<AttributionNotice>(bytes);
  ASSERT_TRUE(from_bytes);
  EXPECT_EQ(*from_bytes, n);

  const LicenseExpression e{{LicenseId::Gpl30, LicenseId::Proprietary}};
  auto e_back = encoding::from_json_text<LicenseExpression>(encoding::to_json_text(e));
  ASSERT_TRUE(e_back);
  EXPECT_EQ(*e_back, e);

  struct Case {
    std::string message;
    std::string expected_name;
  };
  const Case cases[] = {
      {encoding::from_json_value<AttributionNotice>(nlohmann::json(1)).error().message(), "struct AttributionNotice"},
      {encoding::from_json_value<LicenseExpression>(nlohmann::json(1)).error().message(), "struct LicenseExpression"},
      {encoding::from_json_text<ContentCategory>("\"Poetry\"").error().message(), "`Code`"},
      {encoding::from_json_text<LicenseId>("\"Bsd\"").error().message(), "`Mit`"},
      {encoding::from_json_text<LicenseId>("1").error().message(), "expected enum LicenseId"},
      {encoding::from_json_text<ContentCategory>("[]").error().message(), "expected enum ContentCategory"},
  };
  for (const auto& c : cases) EXPECT_NE(c.message.find(c.expected_name), std::string::npos) << c.message;
}

}  // namespace
}  // namespace corvane::core::braid::fennick

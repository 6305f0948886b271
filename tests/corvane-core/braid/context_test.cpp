/*
 * Checks how a BraidContext is built from environment lookups and how it is written and read as
 * JSON and compact bytes. A context holds a base IRI and an ordered list of terms; the version is
 * not kept from the input but written as 1.1 each time. Order matters in the text and compact
 * forms, while an in-memory JSON value sorts its keys, so expectations differ between them.
 * Failure tables run the text reader and, where the input survives parsing into a value, the value
 * reader too.
 */
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "corvane-core/braid/context.hpp"
#include "corvane-core/encoding/api.hpp"

namespace corvane::core::braid {
namespace {

using encoding::from_json_text;
using encoding::from_json_value;
using encoding::to_compact;
using encoding::to_json_text;

// Stands in for the process environment, so the tests neither read nor change real variables. The
// lambda owns the map and stays usable after this function returns. std::less<> lets find take the
// string_view without building a string, and nullopt keeps an unset name distinct from one set to
// an empty string.
EnvLookup table(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Has no braces because it is spliced between the version and the "tsmk" member. The order is that
// of the written terms, not alphabetical.
const std::string kStandardPrefix =
    R"("prov":"http://www.w3.org/ns/prov#","xsd":"http://www.w3.org/2001/XMLSchema#","schema":"http://schema.org/")";

TEST(BraidContext, EnvironmentIrisAndDefaults) {
  struct Case {
    std::map<std::string, std::string, std::less<>> vars;
    std::string base;
    std::string vocab;
  };
  // Only an unset variable falls back to the default: a base set to the empty string stays empty.
  // The two variables are resolved independently of each other.
  const Case cases[] = {
      {{}, std::string(kDefaultBaseUri), std::string(kDefaultVocabUri)},
      {{{"TSMK_BASE_URI", ""}}, "", std::string(kDefaultVocabUri)},
      {{{"TSMK_BASE_URI", "https://b/"}, {"TSMK_VOCAB_URI", "https://v#"}}, "https://b/", "https://v#"},
      // A value that is not valid UTF-8 counts as unset.
      {{{"TSMK_BASE_URI", "\xff"}, {"TSMK_VOCAB_URI", "\xc3"}}, std::string(kDefaultBaseUri),
       std::string(kDefaultVocabUri)},
  };
  for (const auto& c : cases) {
    const auto env = table(c.vars);
    EXPECT_EQ(tsmk_base_uri(env), c.base);
    EXPECT_EQ(tsmk_vocab_uri(env), c.vocab);
    // with_uris takes the vocabulary first and the base second. Both are strings, so a swapped
    // call would compile; the case with two different IRIs catches it.
    EXPECT_EQ(BraidContext::from_environment(env), BraidContext::with_uris(c.vocab, c.base));
  }
  EXPECT_EQ(std::string(kDefaultVocabUri), std::string(kDefaultBaseUri) + "vocab#");
}

TEST(BraidContext, StandardContextShapes) {
  const auto ctx = BraidContext::with_uris("V", "B");
  EXPECT_EQ(to_json_text(ctx), R"({"@base":"B","@version":1.1,)" + kStandardPrefix + R"(,"tsmk":"V"})");
  EXPECT_EQ(encoding::to_json_value(ctx).dump(),
            R"({"@base":"B","@version":1.1,"prov":"http://www.w3.org/ns/prov#","schema":"http://schema.org/",)"
            R"("tsmk":"V","xsd":"http://www.w3.org/2001/XMLSchema#"})");
  auto back = from_json_text<BraidContext>(to_json_text(ctx));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, ctx);

  // A context without terms still writes its version, since that does not come from the term list.
  BraidContext empty;
  empty.base = "b";
  EXPECT_EQ(to_json_text(empty), R"({"@base":"b","@version":1.1})");
}

TEST(BraidContext, VersionTolerance) {
  struct Case {
    std::string version;
    std::string error;  // empty: accepted
  };
  // The distance to 1.1 decides, and rounding settles the edges: 1.2 - 1.1 comes out just under
  // 0.1 and passes, while 1.1 - 1.0 comes out just over it and fails. Changing the comparison or
  // the order of subtraction can move these edges. Refused versions are printed in plain decimal,
  // so 1.0 appears as 1 and 1e21 with its digits in full.
  const Case cases[] = {
      {"1.1", ""},
      {"1.05", ""},
      {"1.15", ""},
      {"1.2", ""},  // 1.2 - 1.1 is a little under 0.1 in double precision
      {"1.0", "unsupported JSON-LD version: 1 (expected 1.1)"},
      {"1", "unsupported JSON-LD version: 1 (expected 1.1)"},
      {"2", "unsupported JSON-LD version: 2 (expected 1.1)"},
      {"0.5", "unsupported JSON-LD version: 0.5 (expected 1.1)"},
      {"-3", "unsupported JSON-LD version: -3 (expected 1.1)"},
      {"1e21", "unsupported JSON-LD version: 1000000000000000000000 (expected 1.1)"},
      {"\"1.1\"", "invalid type: string \"1.1\", expected f64"},
      {"null", "invalid type: null, expected f64"},
  };
  for (const auto& c : cases) {
    // The version is inserted as raw JSON, which is how the quoted case arrives as a string and
    // not as a number.
    const std::string text = R"({"@base":"b","@version":)" + c.version + "}";
    auto ctx = from_json_text<BraidContext>(text);
    auto from_value = from_json_value<BraidContext>(nlohmann::json::parse(text));
    if (c.error.empty()) {
      ASSERT_TRUE(ctx) << text << ": " << ctx.error().to_string();
      EXPECT_TRUE(from_value) << text;
      // Whatever was read, 1.1 is written back.
      EXPECT_EQ(to_json_text(*ctx), R"({"@base":"b","@version":1.1})");
    } else {
      ASSERT_FALSE(ctx) << text;
      EXPECT_EQ(ctx.error().message(), c.error) << text;
      EXPECT_TRUE(ctx.error().position().has_value());
      ASSERT_FALSE(from_value) << text;
      EXPECT_EQ(from_value.error().message(), c.error) << text;
    }
  }
}

TEST(BraidContext, ReaderFailures) {
  struct Case {
    std::string text;
    std::string error;
    bool repeats_a_key = false;  // an in-memory value keeps only the last
  };
  // Missing fields are reported with the base ahead of the version, and ahead of a bad term:
  // {"a":1} complains about the base, while the same term beside both fields is refused for its
  // type. Unlike a braid type, a context has no array form.
  const Case cases[] = {
      {R"({"@version":1.1})", "missing field `@base`"},
      {R"({})", "missing field `@base`"},
      {R"({"a":1})", "missing field `@base`"},
      {R"({"@base":"b"})", "missing field `@version`"},
      {R"({"@base":"b","@base":"c","@version":1.1})", "duplicate field `@base`", true},
      {R"({"@base":"b","@version":1.1,"@version":1.1})", "duplicate field `@version`", true},
      {R"({"@base":1,"@version":1.1})", "invalid type: integer `1`, expected a string"},
      {R"({"@base":"b","@version":1.1,"a":1})", "invalid type: integer `1`, expected a string"},
      {R"({"@base":"b","@version":1.1,"a":["x"]})", "invalid type: sequence, expected a string"},
      {R"({"@base":"b","@version":1.1,"a":null})", "invalid type: null, expected a string"},
      // A term refused even when a later member of the same name is a string.
      {R"({"@base":"b","@version":1.1,"a":{},"a":"x"})", "invalid type: map, expected a string", true},
      {R"(["b",1.1])", "invalid type: sequence, expected struct BraidContextFlat"},
      {R"("b")", "invalid type: string \"b\", expected struct BraidContextFlat"},
      {R"(null)", "invalid type: null, expected struct BraidContextFlat"},
  };
  for (const auto& c : cases) {
    auto ctx = from_json_text<BraidContext>(c.text);
    ASSERT_FALSE(ctx) << c.text;
    EXPECT_EQ(ctx.error().message(), c.error) << c.text;
    // After parsing, such a text holds one member per key and would be read without error: the
    // repeated base simply becomes "c", and the refused "a" becomes "x".
    if (c.repeats_a_key) continue;
    auto v = from_json_value<BraidContext>(nlohmann::json::parse(c.text));
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().message(), c.error) << c.text;
  }
}

TEST(BraidContext, TermsKeepFirstPositionAndLastValue) {
  // "a" keeps the place of its first appearance but ends with the value "z". The base and version
  // are taken out wherever they stand and leave no gap, while "@id" is an ordinary term despite
  // its prefix.
  auto ctx = from_json_text<BraidContext>(R"({"a":"x","@base":"B","b":"y","@version":1.1,"a":"z","@id":"w"})");
  ASSERT_TRUE(ctx) << ctx.error().to_string();
  const BraidContext::Terms expected = {{"a", "z"}, {"b", "y"}, {"@id", "w"}};
  EXPECT_EQ(ctx->terms, expected);
  EXPECT_EQ(ctx->base, "B");
}

// The same rule holds for contexts with many terms, whose names are found
// through an index once there are more than a few: every name is written
// twice, the second time after all the others.
TEST(BraidContext, ManyTermsKeepFirstPositionAndLastValue) {
  std::string text = R"({"@base":"B","@version":1.1)";
  BraidContext::Terms expected;
  for (int i = 0; i < 300; ++i) {
    text += ",\"t" + std::to_string(i) + "\":\"first\"";
    expected.emplace_back("t" + std::to_string(i), "last" + std::to_string(i));
  }
  // The second round runs backwards, so a reader that moved a repeated name to its latest position
  // would produce t299 first and fail the comparison.
  for (int i = 299; i >= 0; --i) text += ",\"t" + std::to_string(i) + "\":\"last" + std::to_string(i) + "\"";
  text += "}";
  auto ctx = from_json_text<BraidContext>(text);
  ASSERT_TRUE(ctx) << ctx.error().to_string();
  EXPECT_EQ(ctx->terms, expected);
  // Sorted keys put "t10" before "t2", so the terms read from a value cannot be compared with the
  // expected list, only counted.
  auto from_value = from_json_value<BraidContext>(nlohmann::json::parse(text));
  ASSERT_TRUE(from_value) << from_value.error().to_string();
  // A JSON value keeps one member per key, in key order.
  EXPECT_EQ(from_value->terms.size(), 300u);
}

TEST(BraidContext, CompactShape) {
  BraidContext ctx;
  ctx.base = "b";
  // Length 1 and the letter b, then the eight little-endian bytes of the double 1.1, then a zero
  // count of terms: 2 + 8 + 1 = 11 bytes.
  const encoding::compact::Bytes expected = {0x01, 0x62, 0x9a, 0x99, 0x99, 0x99, 0x99, 0x99, 0xf1, 0x3f, 0x00};
  EXPECT_EQ(to_compact(ctx), expected);
  EXPECT_EQ(encoding::compact_size(ctx), expected.size());

  auto standard = BraidContext::with_uris("V", "B");
  auto bytes = to_compact(standard);
  EXPECT_EQ(bytes.size(), encoding::compact_size(standard));
  auto back = encoding::from_compact<BraidContext>(bytes);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, standard);

  // Term order is part of the shape.
  auto swapped = standard;
  // The terms remain the same set; only the order of the first two changes, which must be enough
  // to change the bytes.
  std::swap(swapped.terms[0], swapped.terms[1]);
  EXPECT_NE(to_compact(swapped), bytes);

  // A context read with a version near 1.1 is still written as 1.1.
  auto near = from_json_text<BraidContext>(R"({"@base":"b","@version":1.15})");
  ASSERT_TRUE(near);
  EXPECT_EQ(to_compact(*near), expected);
}

// Numbers are written without an exponent at either end of the scale and without a trailing ".0":
// 1.2e-7 gives seven leading zeros counting the one before the point, and 1.0 gives "1".
TEST(BraidContext, PlainDecimal) {
  const std::pair<double, std::string> cases[] = {
      {1.0, "1"},       {2.0, "2"},         {1.25, "1.25"},     {0.001, "0.001"}, {-0.5, "-0.5"},
      {1.2e-7, "0.00000012"}, {123456.5, "123456.5"}, {0.0, "0"}, {1e21, "1000000000000000000000"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(plain_decimal(v), text) << v;
}

}  // namespace
}  // namespace corvane::core::braid

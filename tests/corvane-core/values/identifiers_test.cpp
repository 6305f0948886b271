/*
 * Covers the identifier types: how they are made, which texts yield raw bytes, and how they read
 * and write in JSON and compact form. Identifiers and hashes hold their text as given, even when
 * it is malformed. Only extract_uuid and to_bytes32 look into it, and they return an empty
 * optional when the text does not fit.
 */
#include <gtest/gtest.h>

#include <regex>
#include <nlohmann/json.hpp>

#include "corvane-core/encoding/api.hpp"
#include "corvane-core/types/braid_id.hpp"
#include "corvane-core/types/timestamp.hpp"

namespace corvane::core::types {
namespace {

using encoding::from_compact;
using encoding::from_json_text;
using encoding::to_compact;

TEST(BraidId, GeneratedIdentifiersAreVersionFourUuids) {
  // Default construction generates a fresh identifier just as generate() does, so two of them must
  // differ.
  const BraidId a, b = BraidId::generate();
  static const std::regex form("urn:braid:uuid:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  // 51 is the 15 characters of "urn:braid:uuid:" plus 36 for a hyphenated UUID; the same 15 are
  // cut off below before parsing.
  EXPECT_EQ(a.str().size(), 51u);
  EXPECT_TRUE(std::regex_match(a.str(), form)) << a;
  EXPECT_TRUE(std::regex_match(b.str(), form)) << b;
  EXPECT_NE(a, b);
  auto uuid = a.extract_uuid();
  ASSERT_TRUE(uuid.has_value());
  // The version is the high half of byte 6, the "4" that opens the third group.
  EXPECT_EQ((*uuid)[6] >> 4, 4);
  EXPECT_EQ(parse_uuid(a.str().substr(15)), uuid);
}

TEST(BraidId, FromHashKeepsTheTextUnchanged) {
  EXPECT_EQ(BraidId::from_hash(ContentHash("not-a-hash")).str(), "urn:braid:not-a-hash");
  // A default ContentHash is empty, unlike a default BraidId, and from_hash adds the prefix
  // without checking what follows.
  EXPECT_EQ(BraidId::from_hash(ContentHash()).str(), "urn:braid:");
  EXPECT_EQ(ContentHash().str(), "");
}

TEST(BraidId, ExtractUuid) {
  const std::string digits = "0123456789abcdef0123456789abcdef";
  const std::string hyphenated = "01234567-89ab-cdef-0123-456789abcdef";
  struct Case {
    std::string id;
    bool present;
  };
  // After the exact, case-sensitive prefix, the UUID may be hyphenated, bare, in braces or behind
  // "urn:uuid:", with digits in either case. Anything left over, such as one extra digit, makes
  // the whole text fail.
  const Case cases[] = {
      {"urn:braid:uuid:" + hyphenated, true},
      {"urn:braid:uuid:" + digits, true},
      {"urn:braid:uuid:{" + hyphenated + "}", true},
      {"urn:braid:uuid:urn:uuid:" + hyphenated, true},
      {"urn:braid:uuid:" + std::string("01234567-89AB-CDEF-0123-456789ABCDEF"), true},
      {"urn:braid:sha256:" + std::string(64, 'a'), false},
      {"urn:braid:uuid:", false},
      {"urn:braid:", false},
      {"URN:BRAID:UUID:" + hyphenated, false},
      {"urn:braid:uuid:" + hyphenated + "0", false},
      {"urn:braid:uuid:01234567x89ab-cdef-0123-456789abcdef", false},
  };
  for (const auto& c : cases) {
    auto uuid = BraidId(c.id).extract_uuid();
    EXPECT_EQ(uuid.has_value(), c.present) << c.id;
    if (uuid) {
      EXPECT_EQ((*uuid)[0], 0x01) << c.id;
    }
  }
}

TEST(ContentHash, ToBytes32) {
  const std::string lower = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  std::string upper = lower;
  // std::toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string text;
    bool present;
  };
  // The algorithm name is not checked and may even be empty, but the colon is required and exactly
  // 64 hex digits must follow. The é row has 61 + 2 + 1 = 64 bytes, so a length check alone would
  // let it through.
  const Case cases[] = {
      {"sha256:" + lower, true},
      {"sha256:" + upper, true},
      {"blake3:" + lower, true},
      {":" + lower, true},
      {"sha256:" + lower.substr(0, 62), false},
      {"sha256:" + lower + "00", false},
      {"sha256:" + lower.substr(0, 63), false},
      {lower, false},
      {"sha256:" + lower + ":", false},
      {"sha256:" + lower.substr(0, 61) + "\xc3\xa9" + "0", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto bytes = ContentHash(c.text).to_bytes32();
    EXPECT_EQ(bytes.has_value(), c.present) << c.text;
    if (bytes) {
      EXPECT_EQ((*bytes)[1], 0x11);
      EXPECT_EQ((*bytes)[31], 0xff);
    }
  }
}

TEST(Timestamp, Shapes) {
  EXPECT_EQ(to_compact(Timestamp(0)), (encoding::compact::Bytes{0}));
  // The compact size depends on the value: zero takes one byte, the maximum takes nine, one more
  // than a uint64_t itself.
  EXPECT_EQ(to_compact(Timestamp(UINT64_MAX)).size(), 9u);
  std::ostringstream os;
  os << Timestamp(UINT64_MAX) << " " << Timestamp(0);
  EXPECT_EQ(os.str(), "18446744073709551615 0");
  EXPECT_EQ(to_compact(Timestamp(1'700'000'000'000'000'000ULL)).front(), 253);
  EXPECT_EQ(from_json_text<Timestamp>("-1").error().to_string(),
            "invalid value: integer `-1`, expected u64 at line 1 column 2");
  // message() leaves out the text position that to_string() appends above.
  EXPECT_EQ(from_json_text<Timestamp>("1.5").error().message(), "invalid type: floating point `1.5`, expected u64");
  EXPECT_EQ(from_json_text<Timestamp>("\"5\"").error().message(), "invalid type: string \"5\", expected u64");
  // Guards the unit: a clock read in microseconds would give a value about a thousand times too
  // small.
  EXPECT_GT(current_timestamp_nanos(), 1'600'000'000'000'000'000ULL);
}

TEST(SharedTexts, RoundTripBothShapesAndRefuseOtherKinds) {
  const BraidId id("urn:braid:sha256:abc");
  auto bytes = to_compact(id);
  EXPECT_EQ(from_compact<BraidId>(bytes).value(), id);
  EXPECT_EQ(from_json_text<ContentHash>("\"sha256:x\"").value(), ContentHash("sha256:x"));
  EXPECT_EQ(from_json_text<BraidId>("5").error().message(), "invalid type: integer `5`, expected a string");
  // A value that is already parsed has no text position, so here even to_string() ends without a
  // line and column.
  EXPECT_EQ(encoding::from_json_value<BraidId>(nlohmann::json(true)).error().to_string(),
            "invalid type: boolean `true`, expected a string");
}

}  // namespace
}  // namespace corvane::core::types

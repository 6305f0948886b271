#include "corvane-core/encoding/rest_of_message.hpp"

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corvane-core/encoding/expected.hpp"
#include "corvane-core/encoding/variant_codec.hpp"
#include "fixtures.hpp"

// A message whose last value only its receiver can take apart (it carries no
// marks of its kind): the reader keeps that value's bytes as they came, and
// reads everything before it as usual.
namespace corvane::core::encoding::rest_test {

// A small number, or an outcome whose success stays raw and whose failure
// is a text read in full.
using Answer = std::variant<std::uint16_t, tl::expected<RestOfMessage, std::string>>;
struct Reply {
  std::uint64_t id = 0;
  Answer answer;
};

struct RestThenByte {
  RestOfMessage rest;
  std::uint8_t after = 0;
};

}  // namespace corvane::core::encoding::rest_test

namespace corvane::core::encoding {

template <>
struct Variant<rest_test::Answer> {
  static constexpr std::string_view name = "Answer";
  static constexpr std::array<std::string_view, 2> names = {"Number", "Outcome"};
  static constexpr Tagging tagging = Tagging::Index;
  static constexpr auto alternatives = each_newtype<rest_test::Answer>();
};
template <>
struct Record<rest_test::Reply> {
  using T = rest_test::Reply;
  static constexpr std::string_view name = "Reply";
  static constexpr auto fields = std::make_tuple(field("id", &T::id), field("answer", &T::answer));
};
template <>
struct Record<rest_test::RestThenByte> {
  using T = rest_test::RestThenByte;
  static constexpr std::string_view name = "RestThenByte";
  static constexpr auto fields = std::make_tuple(field("rest", &T::rest), field("after", &T::after));
};

namespace rest_test {
namespace {

using testing::bytes;
using testing::error_of;

// "7 number 300", "7 raw 0a 0b", "7 failure no", or the message of the
// failed read.
std::string read_reply(const compact::Bytes& input) {
  auto reply = from_compact<Reply>(input);
  if (!reply) return error_of(reply);
  if (const auto* n = std::get_if<0>(&reply->answer)) return fmt::format("{} number {}", reply->id, *n);
  const auto& outcome = std::get<1>(reply->answer);
  if (!outcome) return fmt::format("{} failure {}", reply->id, outcome.error());
  return fmt::format("{} raw {:02x}", reply->id, fmt::join(outcome->bytes, " "));
}

compact::Bytes concat(compact::Bytes head, const compact::Bytes& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

TEST(RestOfMessage, KeepsTheBytesOfEachKindOfValueAsTheyCame) {
  struct Case {
    const char* what;
    compact::Bytes rest;
  };
  const Case cases[] = {
      {"nothing (a value written as no bytes)", {}},
      {"one byte (a boolean or a small number)", bytes({0x01})},
      {"a number in its longest form", bytes({0xFD, 1, 2, 3, 4, 5, 6, 7, 8})},
      {"a float's 8 bytes", bytes({0, 0, 0, 0, 0, 0, 0xF0, 0x3F})},
      {"a text whose bytes are not UTF-8", bytes({0x02, 0xC3, 0x28})},
      {"a list of a boolean and a text", bytes({0x02, 0x01, 0x01, 'x'})},
      {"an object of two members", bytes({0x02, 0x01, 'a', 0x02, 0x01, 0x00, 0x01, 'b', 0xFB, 0x2C, 0x01})},
      {"bytes that start no value", bytes({0xFE, 0xFF, 0xFD})},
      {"a count larger than the bytes after it", bytes({0xFC, 0xFF, 0xFF, 0xFF, 0x7F, 'a'})},
      {"more bytes than a one-byte count holds", compact::Bytes(300, 0xAB)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto reply = from_compact<Reply>(concat(bytes({0x07, 0x01, 0x00}), c.rest));
    ASSERT_TRUE(reply) << error_of(reply);
    EXPECT_EQ(reply->id, 7U);
    ASSERT_EQ(reply->answer.index(), 1U);
    const auto& outcome = std::get<1>(reply->answer);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->bytes, c.rest);
  }
}

// The values before the rest, and alternatives that hold none, are read and
// refused exactly as without it.
TEST(RestOfMessage, EverythingElseReadsAsBefore) {
  const std::string end = "io error: unexpected end of file";
  const std::string surplus = "Slice had bytes remaining after deserialization";
  const std::string bad_tag = "invalid value: integer `2`, expected variant index 0 <= i < 2";
  const std::pair<compact::Bytes, std::string> cases[] = {
      {bytes({0x07, 0x00, 0xFB, 0x2C, 0x01}), "7 number 300"},
      {bytes({0x07, 0x01, 0x00, 0x0A, 0x0B}), "7 raw 0a 0b"},
      {bytes({0x07, 0x01, 0x01, 0x02, 'n', 'o'}), "7 failure no"},
      // Trailing bytes after an alternative read in full.
      {bytes({0x07, 0x00, 0x05, 0x00}), surplus},
      {bytes({0x07, 0x01, 0x01, 0x02, 'n', 'o', 0x00}), surplus},
      // Cut short before the rest begins, or inside a value read in full.
      {bytes({}), end},
      {bytes({0x07}), end},
      {bytes({0x07, 0x01}), end},
      {bytes({0x07, 0x00, 0xFB, 0x2C}), end},
      {bytes({0x07, 0x01, 0x01, 0x05, 'n'}), end},
      // Tags out of range, at either level.
      {bytes({0x07, 0x02, 0x00}), bad_tag},
      {bytes({0x07, 0x01, 0x02, 0x00}), bad_tag},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(read_reply(input), expected) << fmt::format("{:02x}", fmt::join(input, " "));
  }
}

TEST(RestOfMessage, TakesEveryByteLeftSoNothingAfterItReads) {
  const compact::Bytes input = bytes({0x01, 0x02, 0x03});
  compact::Reader r(input);
  ASSERT_TRUE(r.u8());
  auto rest = Codec<RestOfMessage>::decode(r);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->bytes, bytes({0x02, 0x03}));
  EXPECT_EQ(r.remaining(), 0U);
  EXPECT_TRUE(r.finish());
  auto again = Codec<RestOfMessage>::decode(r);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->bytes.empty());

  // A field declared after it finds the message at its end.
  EXPECT_EQ(error_of(from_compact<RestThenByte>(bytes({0x01, 0x02}))), "io error: unexpected end of file");
}

}  // namespace
}  // namespace rest_test
}  // namespace corvane::core::encoding

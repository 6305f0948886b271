/*
 * Fixes the exact results and texts of the hex codec, the SHA-256 wrapper and the error type. Most
 * cases are rows of input and expected text, so a change of wording or number format fails here.
 * The hex decoder comes in two forms, and the tests hold both to refusing the same malformed rows.
 */
#include <gtest/gtest.h>

#include "corvane-core/error/corvane_error.hpp"
#include "corvane-core/hash/hex.hpp"
#include "corvane-core/hash/sha256.hpp"

namespace corvane::core {
namespace {

using hash::HexDecodeError;

TEST(Hex, EncodeAndDecode) {
  const std::uint8_t bytes[] = {0x00, 0xff, 0x10};
  EXPECT_EQ(hash::hex_encode(bytes), "00ff10");
  EXPECT_EQ(hash::hex_encode(std::vector<std::uint8_t>(32, 0)), std::string(64, '0'));
  EXPECT_EQ(hash::hex_decode("AbCd"), (std::vector<std::uint8_t>{0xab, 0xcd}));
  EXPECT_EQ(hash::hex_decode(""), std::vector<std::uint8_t>{});
  // Empty text is a success with no bytes, which callers must be able to tell from a failure.
  EXPECT_EQ(hash::hex_decode_strict("").value(), std::vector<std::uint8_t>{});
}

TEST(Hex, StrictDecodingNamesTheFirstFault) {
  struct Case {
    std::string text;
    HexDecodeError expected;
    std::string message;
  };
  using K = HexDecodeError::Kind;
  // An odd byte count is reported before any bad character, with the length in place of an offset.
  // Otherwise the number is the start of the two-character pair that failed: in "0g" the pair
  // begins at 0, in "00 1" the pair " 1" begins at 2. Lengths count bytes, so "a" plus a two-byte
  // é is 3 and odd, while a further "b" makes it 4 and moves the fault to the pair at 0. A sign is
  // refused as well, though number parsers such as strtoul accept one.
  const Case cases[] = {
      {"abc", {K::OddLength, 3}, "odd length hex string (length: 3)"},
      {"00zz", {K::InvalidCharacter, 2}, "invalid hex character at byte offset 2"},
      {"0g", {K::InvalidCharacter, 0}, "invalid hex character at byte offset 0"},
      {"+1", {K::InvalidCharacter, 0}, "invalid hex character at byte offset 0"},
      {"00 1", {K::InvalidCharacter, 2}, "invalid hex character at byte offset 2"},
      {"a\xc3\xa9" "b", {K::InvalidCharacter, 0}, "invalid hex character at byte offset 0"},
      {"a\xc3\xa9", {K::OddLength, 3}, "odd length hex string (length: 3)"},
  };
  for (const auto& c : cases) {
    auto r = hash::hex_decode_strict(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.expected) << c.text;
    EXPECT_EQ(r.error().to_string(), c.message);
    // The plain decoder fails on the same input but gives no reason.
    EXPECT_FALSE(hash::hex_decode(c.text).has_value());
  }
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(hash::sha256("").str(), "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hash::sha256("abc").str(), "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // 71 is the 7 characters of "sha256:" plus two hex digits for each of the 32 digest bytes.
  EXPECT_EQ(hash::sha256("abc").str().size(), 71u);
}

TEST(CorvaneError, DisplayTexts) {
  using error::CorvaneError;
  using K = CorvaneError::Kind;
  using namespace std::chrono_literals;
  struct Case {
    CorvaneError error;
    std::string text;
  };
  // A timeout prints in the largest unit that gives at least 1, with trailing zeros dropped:
  // 1500ms becomes 1.5s, 250ms stays in ms, and 1000000001ns keeps all nine decimals. Zero falls
  // through to ns. The prefix comes from the kind, so an empty detail still leaves "storage error:
  // " with its final blank.
  const Case cases[] = {
      {CorvaneError::validation("data_hash is required"), "validation error: data_hash is required"},
      {CorvaneError::query_depth_exceeded(12, 10), "query depth exceeded: 12 > 10"},
      {CorvaneError::query_timeout(30s), "query timeout after 30s"},
      {CorvaneError::query_timeout(1500ms), "query timeout after 1.5s"},
      {CorvaneError::query_timeout(250ms), "query timeout after 250ms"},
      {CorvaneError::query_timeout(800ns), "query timeout after 800ns"},
      {CorvaneError::query_timeout(1500us), "query timeout after 1.5ms"},
      {CorvaneError::query_timeout(2us), "query timeout after 2µs"},
      {CorvaneError::query_timeout(1000000001ns), "query timeout after 1.000000001s"},
      {CorvaneError::query_timeout(0ns), "query timeout after 0ns"},
      {CorvaneError::capability_provider("signing", "peer unreachable"),
       "capability provider error (signing): peer unreachable"},
      {CorvaneError::invalid_configuration("port", "abc"), "invalid configuration: port = abc"},
      {CorvaneError::ambrel_already_running(), "ambrel already running"},
      {CorvaneError(K::Storage, ""), "storage error: "},
      {CorvaneError(K::BraidNotFound, "urn:braid:x"), "braid not found: urn:braid:x"},
      {CorvaneError(K::AmbrelNotRunning, "Stopped"), "ambrel not running, current state: Stopped"},
      {CorvaneError::json(encoding::DecodeError("expected value", encoding::Position{2, 5})),
       "json error: expected value at line 2 column 5"},
      {CorvaneError::io("unexpected end of file"), "io error: unexpected end of file"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

}  // namespace
}  // namespace corvane::core

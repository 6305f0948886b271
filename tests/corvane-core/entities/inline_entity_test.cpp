/*
 * Checks how an InlineEntity turns its data text into bytes and compares them with its stored
 * hash. decode() chooses by encoding and reports a DecodeError on bad text, decode_cow() gives the
 * same bytes but borrows them where it can, and verify() has to decode before it can compare. The
 * last test fixes the messages of the JSON reader, which differ in places between text and an
 * already parsed value.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <nlohmann/json.hpp>

#include "round_trip.hpp"
#include "corvane-core/encoding/api.hpp"
#include "corvane-core/entities/inline_entity.hpp"
#include "corvane-core/hash/sha256.hpp"

namespace corvane::core::entities {
namespace {

using encoding::from_json_text;
using encoding::from_json_value;
using testing::error_message;
using Bytes = std::vector<std::uint8_t>;

// The hash may be left out by tests that only decode; the verify test passes one explicitly.
InlineEntity entity(Encoding e, std::string data, std::string hash = "") {
  return {"application/octet-stream", e, std::move(data), types::ContentHash(std::move(hash))};
}

TEST(InlineEntity, DecodeByEncoding) {
  struct Case {
    Encoding encoding;
    std::string data;
    Bytes bytes;
  };
  // UTF-8 data passes through byte for byte, and hex accepts both letter cases. In "+/8=" the
  // three symbols carry 18 bits, 111110 111111 111100; the first 16 give 0xfb 0xff and the last
  // two must be zero.
  const Case cases[] = {
      {Encoding::Base64, "", {}},
      {Encoding::Base64, "aGk=", {'h', 'i'}},
      {Encoding::Base64, "aGVsbG8=", {'h', 'e', 'l', 'l', 'o'}},
      {Encoding::Base64, "+/8=", {0xfb, 0xff}},
      {Encoding::Base64, "AAAA", {0, 0, 0}},
      {Encoding::Utf8, "", {}},
      {Encoding::Utf8, "h\xc3\xa9", {'h', 0xc3, 0xa9}},
      {Encoding::Hex, "", {}},
      {Encoding::Hex, "00ff7A", {0x00, 0xff, 0x7a}},
      {Encoding::Hex, "AbCd", {0xab, 0xcd}},
  };
  for (const auto& c : cases) {
    auto got = entity(c.encoding, c.data).decode();
    ASSERT_TRUE(got) << c.data << ": " << got.error();
    EXPECT_EQ(*got, c.bytes) << c.data;
  }
}

// Only the canonical padded form of standard Base64 is data; everything
// else is a Base64 fault with the decoder's description.
TEST(InlineEntity, NonCanonicalBase64IsRefused) {
  struct Case {
    std::string data;
    std::string description;
  };
  // Symbols are reported by decimal byte value and zero-based offset, so a newline after four
  // characters is symbol 10 at offset 4. "aGl=" fails because 'l' stands for 37, binary 100101,
  // whose two low bits belong to no byte, while 'k' (100100) leaves them zero. In "aB==" it is the
  // four low bits of 'B' that are not zero. Lengths of 1 and 5 leave a single symbol over, and its
  // 6 bits cannot fill a byte.
  const Case cases[] = {
      {"aGk", "Invalid padding"},
      {"aGk=\n", "Invalid symbol 10, offset 4."},
      {" aGk=", "Invalid symbol 32, offset 0."},
      {"aG-_", "Invalid symbol 45, offset 2."},
      {"aG=k", "Invalid symbol 61, offset 2."},
      {"aGk==", "Invalid padding"},
      {"aGk=====", "Invalid padding"},
      {"aA==aGk=", "Invalid symbol 61, offset 2."},
      {"a", "Invalid input length."},
      {"aGVsb", "Invalid input length."},
      {"====", "Invalid padding"},
      {"aGl=", "Invalid last symbol 108, offset 2."},
      {"aB==", "Invalid last symbol 66, offset 1."},
  };
  for (const auto& c : cases) {
    auto got = entity(Encoding::Base64, c.data).decode();
    ASSERT_FALSE(got) << c.data;
    EXPECT_EQ(got.error().kind(), DecodeError::Kind::Base64) << c.data;
    EXPECT_EQ(got.error().to_string(), "base64 decode error: " + c.description) << c.data;
  }
}

TEST(InlineEntity, HexFaultsCarryTheStrictDecoderError) {
  auto odd = entity(Encoding::Hex, "abc").decode();
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().to_string(), "hex decode error: odd length hex string (length: 3)");
  // The underlying hex error stays reachable from the wrapper, so callers can read the length as a
  // number without parsing the message.
  ASSERT_NE(odd.error().hex_error(), nullptr);
  EXPECT_EQ(odd.error().hex_error()->value, 3u);
  EXPECT_EQ(entity(Encoding::Hex, "zz00").decode().error().to_string(),
            "hex decode error: invalid hex character at byte offset 0");
  // The faulty pair is "a ", whose bad character is at offset 3; the error gives the offset in the
  // text where the pair starts, which is 2.
  EXPECT_EQ(entity(Encoding::Hex, "00a g0").decode().error().to_string(),
            "hex decode error: invalid hex character at byte offset 2");
}

TEST(InlineEntity, DecodeCowBorrowsOnlyUtf8Data) {
  // Kept in a named variable because the borrowed view points into its data, which must outlive
  // the view.
  const InlineEntity text = entity(Encoding::Utf8, "hello");
  auto view = text.decode_cow();
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->is_borrowed());
  // Equal addresses prove that no copy was made; equal contents alone would not.
  EXPECT_EQ(static_cast<const void*>(view->bytes().data()), static_cast<const void*>(text.data.data()));
  EXPECT_EQ(view->bytes().size(), 5u);

  // Base64 and hex text differ from the bytes they stand for, so there is nothing to borrow and
  // the result has to own its bytes. It must still match what decode() returns.
  for (const auto& e : {entity(Encoding::Base64, "aGk="), entity(Encoding::Hex, "6869")}) {
    auto owned = e.decode_cow();
    ASSERT_TRUE(owned);
    EXPECT_FALSE(owned->is_borrowed());
    EXPECT_EQ(Bytes(owned->bytes().begin(), owned->bytes().end()), *e.decode());
  }
  EXPECT_EQ(entity(Encoding::Hex, "6").decode_cow().error().kind(), DecodeError::Kind::Hex);
}

TEST(InlineEntity, VerifyComparesTheHashTextExactly) {
  const std::string hash = hash::sha256(std::string_view("hi")).str();
  std::string upper = hash;
  // Starts at 7 to leave the "sha256:" prefix alone, so only the case of the hex digits differs
  // from the real hash.
  for (std::size_t i = 7; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  struct Case {
    InlineEntity entity;
    bool verified;
  };
  // The same two bytes verify under all three encodings, because the hash covers the decoded bytes
  // and not the data text. Upper-case digits, a trailing space or another algorithm prefix each
  // give false, as the hash text is not normalized before comparing.
  const Case cases[] = {
      {entity(Encoding::Utf8, "hi", hash), true},
      {entity(Encoding::Base64, "aGk=", hash), true},
      {entity(Encoding::Hex, "6869", hash), true},
      {entity(Encoding::Utf8, "hi", upper), false},
      {entity(Encoding::Utf8, "hi", hash + " "), false},
      {entity(Encoding::Utf8, "hi", "sha512:" + hash.substr(7)), false},
      {entity(Encoding::Utf8, "hj", hash), false},
  };
  for (const auto& c : cases) {
    auto got = c.entity.verify();
    // A mismatch is still a successful call holding false, so the result and the value inside it
    // need separate checks.
    ASSERT_TRUE(got) << c.entity;
    EXPECT_EQ(*got, c.verified) << c.entity;
  }
  // A decoding fault is the answer, not false.
  auto bad = entity(Encoding::Base64, "aGk", hash).verify();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), DecodeError::Kind::Base64);
}

TEST(InlineEntity, ReaderMessages) {
  struct Case {
    std::string text;
    std::string message;
  };
  // When several fields are missing, the first in declaration order is named: with only hash
  // given, that is content_type. Encoding names are case-sensitive. A fifth array element shows up
  // as trailing characters in text, but as a wrong length in the parsed value below, where the
  // size is already known.
  const Case cases[] = {
      {R"({"content_type":"c","encoding":"utf8","data":"d"})", "missing field `hash`"},
      {R"({"hash":"h"})", "missing field `content_type`"},
      {R"({"content_type":"c","encoding":"UTF8","data":"d","hash":"h"})",
       "unknown variant `UTF8`, expected one of `base64`, `utf8`, `hex`"},
      {R"({"content_type":"c","encoding":"Hex","data":"d","hash":"h"})",
       "unknown variant `Hex`, expected one of `base64`, `utf8`, `hex`"},
      {R"({"content_type":"c","content_type":"c","encoding":"hex","data":"d","hash":"h"})",
       "duplicate field `content_type`"},
      {R"({"content_type":"c","encoding":"hex","data":1,"hash":"h"})",
       "invalid type: integer `1`, expected a string"},
      {R"(["c","hex","d"])", "invalid length 3, expected struct InlineEntity with 4 elements"},
      {R"(["c","hex","d","h","x"])", "trailing characters"},
      {"7", "invalid type: integer `7`, expected struct InlineEntity"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_message(from_json_text<InlineEntity>(c.text)), c.message) << c.text;
  }
  auto long_array = from_json_value<InlineEntity>(nlohmann::json::array({"c", "hex", "d", "h", "x"}));
  EXPECT_EQ(error_message(long_array), "invalid length 5, expected fewer elements in array");

  // Keys may come in any order, the unknown key x is ignored, and the encoding may also be written
  // as an object with its name as key and null as value.
  auto ok = from_json_text<InlineEntity>(R"({"hash":"h","data":"d","encoding":{"base64":null},"content_type":"c","x":1})");
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(*ok, (InlineEntity{"c", Encoding::Base64, "d", types::ContentHash("h")}));
  testing::expect_round_trip(*ok);
}

}  // namespace
}  // namespace corvane::core::entities

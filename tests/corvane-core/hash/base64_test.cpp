#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane-core/hash/base64.hpp"

namespace corvane::core::hash {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, EncodesTheRfcVectorsInBothAlphabets) {
  struct Case {
    std::string_view input, standard, url;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      // 62 and 63 differ between the alphabets.
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
      {"\xff", "/w==", "_w"},
  };
  for (const auto& c : cases) {
    const auto in = bytes_of(c.input);
    EXPECT_EQ(base64_encode(in), c.standard) << c.input;
    EXPECT_EQ(base64url_encode_unpadded(in), c.url) << c.input;
    EXPECT_EQ(base64_decode_canonical(c.standard), in) << c.standard;
  }
}

TEST(Base64, EveryByteValueRoundTrips) {
  for (std::size_t len = 0; len < 260; ++len) {
    std::vector<std::uint8_t> in(len);
    for (std::size_t i = 0; i < len; ++i) in[i] = static_cast<std::uint8_t>(i * 7 + len);
    const std::string text = base64_encode(in);
    EXPECT_EQ(text.size(), (len + 2) / 3 * 4);
    EXPECT_EQ(base64_decode_canonical(text), in) << len;
    EXPECT_EQ(base64url_encode_unpadded(in).size(), (len * 4 + 2) / 3);
  }
}

TEST(Base64, CanonicalDecoderRefusesEveryOtherForm) {
  const std::string_view refused[] = {
      "Zg",         // padding missing
      "Zg=",        // padding short
      "Zg===",      // too much padding
      "Zh==",       // non-zero unused bits after one byte
      "Zm9=",       // non-zero unused bits after two bytes
      "Zm8=Zm8=",   // padding before the end
      "Z===",       // one character cannot hold a byte
      "====",       //
      "Zm9v\n",     // white space
      " Zm9v",      //
      "Zm 9v",      //
      "Zm9-",       // URL-safe alphabet
      "Zm9_",       //
      "Zm9v*A==",   // foreign character
      std::string_view("Zm\0v", 4),
      "Zm9vYmFy=",  // length not a multiple of four
  };
  for (const auto text : refused) {
    EXPECT_EQ(base64_decode_canonical(text), std::nullopt) << text;
  }
  EXPECT_EQ(base64_decode_canonical(""), std::vector<std::uint8_t>{});
}

}  // namespace
}  // namespace corvane::core::hash

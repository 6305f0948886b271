/*
 * Pins down how UTF-8 input is checked and how code points are encoded. A table fixes the error
 * text for each kind of fault, and a sweep then moves one bad byte through inputs of 0 to 80
 * bytes. The last test encodes code points at the edges of each byte width and feeds the result
 * back to the validator.
 */
#include "corvane-core/text/utf8.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::core::text {
namespace {

struct Case {
  std::string bytes;
  std::string detail;  // "" when valid
};

TEST(Utf8, FirstFaultWithItsLengthOrIncompleteEnd) {
  const std::vector<Case> cases = {
      {"", ""},
      {"plain ascii text longer than eight bytes", ""},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", ""},
      {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"abc\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 3"},  // overlong
      {"\xC1\xBF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"\xF0\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
      {"\xF5\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xFF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xE2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"ab\xF0\x9F\x98x", "invalid utf-8 sequence of 3 bytes from index 2"},
      {"\xC3", "incomplete utf-8 byte sequence from index 0"},
      {"12345678\xE2\x82", "incomplete utf-8 byte sequence from index 8"},
      {"\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 0"},
      {"\xF0\x9F\x98\x80\x80", "invalid utf-8 sequence of 1 bytes from index 4"},
  };
  for (const auto& c : cases) {
    const auto e = validate_utf8(c.bytes);
    EXPECT_EQ(e ? e->to_string() : std::string(), c.detail) << ::testing::PrintToString(c.bytes);
    // The yes/no check must agree with the detailed one for every row, so an incomplete end counts
    // as not UTF-8 too.
    EXPECT_EQ(is_utf8(c.bytes), c.detail.empty());
  }
}

// Guards the word-at-a-time paths: every length, with the input ending
// exactly where a block of ASCII ends, must be read within its bounds (the
// sanitizer build checks) and a fault in any position still be found.
TEST(Utf8, EveryLengthAndFaultPositionWithinBounds) {
  for (std::size_t n = 0; n <= 80; ++n) {
    // A vector of n chars has no terminator after its last byte, unlike a std::string, so a read
    // past the end is a real overrun. At n = 0 data() may be null and the inner loop does not run.
    std::vector<char> buf(n, 'a');
    EXPECT_FALSE(validate_utf8({buf.data(), n})) << n;
    for (std::size_t at = 0; at < n; ++at) {
      std::vector<char> bad = buf;
      bad[at] = static_cast<char>(0x80);
      const auto e = validate_utf8({bad.data(), n});
      ASSERT_TRUE(e) << n << " " << at;
      EXPECT_EQ(e->valid_up_to, at);
      // 0x80 can't start a sequence, so even in the last position it is an invalid byte of length
      // 1, not an incomplete end.
      EXPECT_EQ(e->error_len, std::optional<std::size_t>(1));
    }
  }
}

TEST(Utf8, AppendsEveryWidth) {
  std::string out;
  for (char32_t cp : {U'\0', U'A', U'\u00e9', U'\u07ff', U'\u0800', U'\u20ac', U'\uffff', U'\U00010000',
                      U'\U0001F600', U'\U0010FFFF'}) {
    append_utf8(out, cp);
  }
  // The length 27 (2*1 + 2*2 + 3*3 + 3*4) has to be given: the text starts with a NUL, and without
  // a count the string would come out empty.
  EXPECT_EQ(out, std::string("\0A\xC3\xA9\xDF\xBF\xE0\xA0\x80\xE2\x82\xAC\xEF\xBF\xBF\xF0\x90\x80\x80"
                             "\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF",
                             27));
  EXPECT_TRUE(is_utf8(out));
}

}  // namespace
}  // namespace corvane::core::text

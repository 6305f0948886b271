#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "corvane-core/text/case.hpp"
#include "corvane-core/text/debug_quote.hpp"
#include "corvane-core/text/printable.hpp"
#include "corvane-core/text/printable_table.hpp"
#include "corvane-core/text/trim.hpp"

namespace corvane::core::text {
namespace {

TEST(TextTrim, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"signing", "signing"},
      {"  signing\t", "signing"},
      {" \t\n\v\f\r ", ""},
      {"a b", "a b"},                                   // inner blanks stay
      {"\xC2\xA0x\xE3\x80\x80", "x"},                   // U+00A0, U+3000
      {"\xC2\x85\xE2\x80\xA8x\xE2\x80\xA9\xE2\x81\x9F", "x"},  // U+0085, U+2028 / U+2029, U+205F
      {"\xE2\x80\x80\xE2\x80\x8Ax\xE2\x80\xAF\xE1\x9A\x80", "x"},  // U+2000, U+200A / U+202F, U+1680
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // U+200B is not white space
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},              // nor is the byte-order mark
      {" \xFF ", "\xFF"},                               // a stray byte is kept, blanks go
      {" \x80", "\x80"},                                // a lone continuation byte at the end
      {"\xC2 ", "\xC2"},                                // a cut sequence before a blank
      {" \xE2\x80", "\xE2\x80"},                        // a cut sequence at the end
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_white_space(c.in), c.out) << "input: " << c.in;
  }
}

TEST(TextUpperCase, UsesTheFullUnicodeMapping) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"corvane", "CORVANE"},
      {"session-events_2.x", "SESSION-EVENTS_2.X"},   // only letters change
      {"MiXeD", "MIXED"},
      {"caf\xC3\xA9", "CAF\xC3\x89"},                   // é -> É
      {"\xC3\xBF", "\xC5\xB8"},                         // ÿ -> Ÿ
      {"stra\xC3\x9F" "e", "STRASSE"},                  // ß -> SS
      {"\xEF\xAC\x80", "FF"},                           // ﬀ -> FF
      {"\xC5\x89", "\xCA\xBCN"},                        // ŉ -> ʼN
      {"\xCE\x90", "\xCE\x99\xCC\x88\xCC\x81"},         // ΐ -> three code points
      {"\xC4\x81\xC4\x80", "\xC4\x80\xC4\x80"},         // ā -> Ā; Ā stays (alternating pair)
      {"\xC4\xB1", "I"},                                // dotless ı -> I
      {"\xC5\xBF", "S"},                                // long s -> S
      {"\xCF\x82\xCF\x83", "\xCE\xA3\xCE\xA3"},         // final and medial sigma
      {"\xD0\xB4\xD0\xB0", "\xD0\x94\xD0\x90"},         // Cyrillic
      {"\xE1\xBE\xB3", "\xCE\x91\xCE\x99"},             // ᾳ -> ΑΙ
      {"\xF0\x90\x90\xA8", "\xF0\x90\x90\x80"},         // Deseret, four bytes
      {"\xE2\x93\x90", "\xE2\x92\xB6"},                 // circled a -> circled A
      {"\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC"},  // no case
      {"a\xFF" "b\xC3", "A\xFF" "B\xC3"},               // stray and cut bytes copied
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_upper(c.in), c.out) << "input: " << c.in;
  }
}

TEST(TextUpperCase, AsciiCaseBlindEquality) {
  EXPECT_TRUE(equals_ignore_ascii_case("Session-EVENTS", "session-events"));
  EXPECT_TRUE(equals_ignore_ascii_case("", ""));
  EXPECT_FALSE(equals_ignore_ascii_case("session_events", "session-events"));
  EXPECT_FALSE(equals_ignore_ascii_case("signing", "signing "));
  // Only ASCII letters fold: É is not é, and "@" is not "`".
  EXPECT_FALSE(equals_ignore_ascii_case("caf\xC3\x89", "caf\xC3\xA9"));
  EXPECT_FALSE(equals_ignore_ascii_case("@", "`"));
}

TEST(TextDebugQuote, EscapesQuotesBackslashesAndControls) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"x", R"("x")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"it's", R"("it's")"},
      {std::string("\t\r\n\0", 4), R"("\t\r\n\0")"},
      {"\x01\x1F\x7F", R"("\u{1}\u{1f}\u{7f}")"},
      {"\xC2\x85", R"("\u{85}")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"a\xFF", R"("a\xff")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_quote(c.in), c.out);
  }
}

// The printable rule comes from the generated table; a table out of order,
// overlapping or with adjacent ranges would make the binary search miss
// code points, and the edges of the categories must fall where the
// character database puts them.
TEST(TextPrintable, FollowsTheCharacterDatabaseAtTheEdgesOfItsCategories) {
  const auto& table = detail::kNotPrintable;
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_LE(table[i].first, table[i].last) << i;
    if (i > 0) {
      EXPECT_LT(table[i - 1].last + 1, table[i].first) << i;
    }
  }
  EXPECT_EQ(table.front().first, U'\0');
  EXPECT_EQ(table.back().last, char32_t{0x10FFFF});

  const char32_t hidden[] = {
      0x0000, 0x001F, 0x007F, 0x0085, 0x009F, 0x00A0, 0x00AD,  // controls, no-break space, soft hyphen
      0x0378, 0x0600, 0x061C, 0x1680, 0x180E, 0x2000, 0x200A, 0x200B, 0x200F,
      0x2028, 0x2029, 0x202A, 0x202F, 0x205F, 0x2064, 0x3000, 0xD800, 0xDFFF,  // surrogates
      0xE000, 0xF8FF, 0xFDD0, 0xFDEF, 0xFEFF, 0xFFF9, 0xFFFE, 0xFFFF, 0x110BD, 0x13430, 0x1343F,
      0x1FFFE, 0x2A6E0, 0x3FFFD, 0x3FFFF, 0x40000, 0xDFFFF, 0xE0000, 0xE0001, 0xE007F, 0xE01F0,
      0xE0020, 0xF0000, 0x10FFFD, 0x10FFFF,
      0x110000,  // beyond Unicode
  };
  for (char32_t c : hidden) EXPECT_FALSE(is_printable(c)) << std::hex << static_cast<std::uint32_t>(c);
  const char32_t shown[] = {
      0x0020, 0x0021, 0x007E, 0x00A1, 0x00AC, 0x00AE, 0x0301, 0x0377, 0x037A, 0x2010, 0x2030, 0x4E2D,
      0xFDCF, 0xFDF0, 0xFFFD, 0x1F600, 0x20000, 0x2A6DF, 0x30000, 0x3134A, 0xE0100, 0xE01EF,
  };
  for (char32_t c : shown) EXPECT_TRUE(is_printable(c)) << std::hex << static_cast<std::uint32_t>(c);
}

}  // namespace
}  // namespace corvane::core::text

/*
 * Pins the stored byte form of keys and values, and the order of keys, against literal bytes, so
 * that a change to the format shows up as a failed expectation. Ordering checks mostly go through
 * cmp, which encodes both sides with enc and compares the stored bytes, as a lookup would see
 * them. The remaining tests feed hand-written bytes to the decoders, both well formed and damaged,
 * and cover type names, length prefixes and the layout of tuples.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <compare>
#include <string>
#include <string_view>
#include <vector>

#include "oskel/tuple_types.hpp"
#include "oskel/types.hpp"

namespace oskel {
namespace {

using Vec = std::vector<std::uint8_t>;

template <class T>
Vec enc(const T& v) {
  // Holding the result in b keeps it alive while it is copied, so the returned bytes depend on
  // neither v nor b.
  const auto b = Value<T>::as_bytes(v);
  return Vec(b.begin(), b.end());
}

template <class T>
std::strong_ordering cmp(const T& a, const T& b) {
  const Vec x = enc(a), y = enc(b);
  return Value<T>::compare(x, y);
}

TEST(KeyEncodings, IntegerBytesAndOrder) {
  // Integers are stored least significant byte first, negative ones in two's complement: -2 as 16
  // bits is 0xFFFE, hence FE FF.
  EXPECT_EQ(enc<std::uint32_t>(0x01020304), (Vec{4, 3, 2, 1}));
  EXPECT_EQ(enc<std::int16_t>(-2), (Vec{0xFE, 0xFF}));
  EXPECT_EQ(enc<u128>((u128{1} << 64) | 2), (Vec{2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));

  // The same stored byte orders differently as a signed and an unsigned key.
  const Vec ff{0xFF}, zero{0x00};
  EXPECT_EQ(Value<std::int8_t>::compare(ff, zero), std::strong_ordering::less);
  EXPECT_EQ(Value<std::uint8_t>::compare(ff, zero), std::strong_ordering::greater);
  // Eight 0xFF bytes: -1 when read as signed, but 2^64 - 1 when read as unsigned, one above the
  // value it is compared with below.
  const Vec minus_one = enc<std::int64_t>(-1);
  EXPECT_EQ(cmp<std::int64_t>(-1, 0), std::strong_ordering::less);
  EXPECT_EQ(Value<std::uint64_t>::compare(minus_one, enc<std::uint64_t>(0xFFFFFFFFFFFFFFFEULL)),
            std::strong_ordering::greater);
  EXPECT_EQ(cmp<std::int32_t>(-5, -4), std::strong_ordering::less);
  // 256 is stored as 00 01 and 255 as FF 00, so comparing from the first byte on would put 256
  // first.
  EXPECT_EQ(cmp<std::uint16_t>(256, 255), std::strong_ordering::greater);  // not bytewise

  // High half -1, low half all ones orders before high 0, low 0.
  const i128 negative = static_cast<i128>((~u128{0} << 64) | 0xFFFFFFFFFFFFFFFFULL);
  EXPECT_EQ(cmp<i128>(negative, 0), std::strong_ordering::less);
  // The high half must decide before the low one: 2^64 has a low half of 0, yet is one more than
  // the all-ones low half beside it.
  EXPECT_EQ(cmp<u128>(u128{1} << 64, 0xFFFFFFFFFFFFFFFFULL), std::strong_ordering::greater);

  for (const std::int64_t v : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{1} << 40, INT64_MIN}) {
    EXPECT_EQ(*Value<std::int64_t>::from_bytes(enc(v)), v);
  }
}

TEST(KeyEncodings, OtherFixedTypes) {
  EXPECT_EQ(enc(true), (Vec{1}));
  EXPECT_EQ(cmp(false, true), std::strong_ordering::less);
  EXPECT_EQ(enc(char32_t{0x10FFFF}), (Vec{0xFF, 0xFF, 0x10}));
  // Another pair that a bytewise comparison would get wrong: 7A 00 00 against 00 01 00.
  EXPECT_EQ(cmp(char32_t{'z'}, char32_t{0x100}), std::strong_ordering::less);
  EXPECT_EQ(*Value<char32_t>::from_bytes(Vec{0x41, 0, 0}), U'A');
  EXPECT_EQ(enc(Unit{}), Vec{});
  EXPECT_EQ(Value<Unit>::compare({}, {}), std::strong_ordering::equal);
  // The bit pattern of 1.5 is stored like an integer of the same width: sign 0, exponent field
  // 0x3FF, top fraction bit set.
  EXPECT_EQ(enc(1.5), enc<std::uint64_t>(0x3FF8000000000000ULL));
  EXPECT_EQ(*Value<float>::from_bytes(enc(-0.25f)), -0.25f);
  // Checked while compiling: a double has a stored form but is not accepted as a key.
  static_assert(!StorableKey<double>);
  static_assert(StorableKey<std::string_view> && StorableKey<Bytes> && StorableKey<Unit>);
}

TEST(KeyEncodings, StringsOrderBytewise) {
  // Each entry must sort before its neighbour: the empty string first, a prefix before its
  // extensions, and the lead byte 0xC3 after 'b' (0x62), which holds only if bytes compare as
  // unsigned.
  const std::vector<std::string> sorted = {"", "ab", "abc", "abd", "b", "\xC3\xA9"};
  for (std::size_t i = 0; i + 1 < sorted.size(); ++i) {
    EXPECT_EQ(cmp<std::string>(sorted[i], sorted[i + 1]), std::strong_ordering::less) << i;
    EXPECT_EQ(cmp<std::string_view>(sorted[i + 1], sorted[i]), std::strong_ordering::greater) << i;
  }
  EXPECT_EQ(cmp<std::string>("abc", "abc"), std::strong_ordering::equal);
  const Vec hi{0x80}, lo{0x7F};
  EXPECT_EQ(Value<Bytes>::compare(hi, lo), std::strong_ordering::greater);  // unsigned bytes

  const Vec text{'h', 'i'};
  const auto view = Value<std::string_view>::from_bytes(text);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(static_cast<const void*>(view->data()), static_cast<const void*>(text.data()));  // a view, no copy
  EXPECT_EQ(*Value<std::string>::from_bytes(text), "hi");
}

TEST(KeyEncodings, TypeNamesAndTheirStoredForm) {
  struct Case {
    TypeName name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Value<std::int8_t>::type_name(), "i8"},     {Value<std::uint8_t>::type_name(), "u8"},
      {Value<std::int16_t>::type_name(), "i16"},   {Value<std::uint16_t>::type_name(), "u16"},
      {Value<std::int32_t>::type_name(), "i32"},   {Value<std::uint32_t>::type_name(), "u32"},
      {Value<std::int64_t>::type_name(), "i64"},   {Value<std::uint64_t>::type_name(), "u64"},
      {Value<i128>::type_name(), "i128"},          {Value<u128>::type_name(), "u128"},
      {Value<float>::type_name(), "f32"},          {Value<double>::type_name(), "f64"},
      {Value<bool>::type_name(), "bool"},          {Value<char32_t>::type_name(), "char"},
      {Value<Unit>::type_name(), "()"},            {Value<std::string_view>::type_name(), "&str"},
      {Value<std::string>::type_name(), "String"}, {Value<Bytes>::type_name(), "&[u8]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.name.name(), c.text);
    EXPECT_EQ(c.name.classification(), TypeName::Classification::Internal) << c.text;
  }
  // One classification byte, 1 for internal and 2 for user defined, then the ASCII name. That byte
  // alone keeps a user's "u64" apart from the built-in one.
  EXPECT_EQ(Value<std::uint64_t>::type_name().to_bytes(), (Vec{0x01, 0x75, 0x36, 0x34}));
  EXPECT_EQ(TypeName::user_defined("u64").to_bytes(), (Vec{0x02, 0x75, 0x36, 0x34}));
  EXPECT_NE(Value<std::uint64_t>::type_name(), TypeName::user_defined("u64"));
  EXPECT_NE(Value<std::string>::type_name(), Value<std::string_view>::type_name());

  const std::vector<std::optional<std::size_t>> widths = {
      Value<std::int8_t>::fixed_width(), Value<std::uint16_t>::fixed_width(), Value<std::int32_t>::fixed_width(),
      Value<std::uint64_t>::fixed_width(), Value<i128>::fixed_width(), Value<float>::fixed_width(),
      Value<bool>::fixed_width(), Value<char32_t>::fixed_width(), Value<Unit>::fixed_width(),
      Value<std::string>::fixed_width(), Value<Bytes>::fixed_width()};
  // In the order of the list above. Unit has a fixed width of 0, which differs from nullopt, the
  // answer for types of variable length.
  const std::vector<std::optional<std::size_t>> expected = {1, 2, 4, 8, 16, 4, 1, 3, 0, std::nullopt, std::nullopt};
  EXPECT_EQ(widths, expected);
}

// Stored bytes come from the file: a damaged value must be an error, never a
// crash.
TEST(KeyEncodings, DamagedStoredValuesAreCorrupted) {
  // In turn: a two-byte lead followed by a byte that is no continuation, the encoding of the
  // surrogate U+D800, and U+0000 spelled in two bytes instead of one.
  const Vec bad_utf8{0xC3, 0x28}, surrogate_utf8{0xED, 0xA0, 0x80}, overlong{0xC0, 0x80};
  EXPECT_FALSE(Value<std::string_view>::from_bytes(bad_utf8));
  EXPECT_FALSE(Value<std::string>::from_bytes(surrogate_utf8));
  EXPECT_FALSE(Value<std::string>::from_bytes(overlong));
  EXPECT_FALSE(Value<std::string>::from_bytes(Vec{0xE2, 0x82}));  // cut short
  EXPECT_FALSE(Value<bool>::from_bytes(Vec{2}));
  EXPECT_FALSE(Value<bool>::from_bytes(Vec{}));
  EXPECT_FALSE(Value<char32_t>::from_bytes(Vec{0x00, 0xD8, 0x00}));  // surrogate
  EXPECT_FALSE(Value<char32_t>::from_bytes(Vec{0x00, 0x00, 0x11}));  // above U+10FFFF
  EXPECT_FALSE(Value<char32_t>::from_bytes(Vec{0x41, 0x00}));
  // A fixed-width type takes exactly its width: one byte short here, one too many in the next
  // line.
  EXPECT_FALSE(Value<std::uint64_t>::from_bytes(Vec(7, 0)));
  EXPECT_FALSE(Value<std::int16_t>::from_bytes(Vec(3, 0)));
  EXPECT_FALSE(Value<Unit>::from_bytes(Vec{0}));
  const auto e = Value<std::uint32_t>::from_bytes(Vec(2, 0));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().kind(), StorageError::Kind::Corrupted);
}

TEST(KeyEncodings, LengthPrefix) {
  struct Case {
    std::size_t length;
    Vec bytes;
  };
  // Both sides of each change of form. Lengths up to 253 are a single byte; 254 and 255 as first
  // bytes are markers, followed by the length in two or four little-endian bytes, so 254 itself
  // already needs the longer form.
  const std::vector<Case> cases = {
      {0, {0x00}},
      {253, {0xFD}},
      {254, {0xFE, 0xFE, 0x00}},
      {65535, {0xFE, 0xFF, 0xFF}},
      {65536, {0xFF, 0x00, 0x00, 0x01, 0x00}},
      {0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    Vec out{0xAA};  // appends behind what is there
    encode_varint_len(c.length, out);
    EXPECT_EQ(Vec(out.begin() + 1, out.end()), c.bytes) << c.length;
    const auto back = decode_varint_len(c.bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->first, c.length);
    // The second member is the number of bytes the prefix took, which tells a caller where the
    // data begins.
    EXPECT_EQ(back->second, c.bytes.size());
  }
  // The trailing 0x99 is not part of the prefix and must be left alone: length 5, three bytes
  // used. A length that would fit in one byte is also accepted in the longer form.
  const auto longer = decode_varint_len(Vec{0xFE, 0x05, 0x00, 0x99});
  EXPECT_EQ(*longer, (std::pair<std::size_t, std::size_t>{5, 3}));
  // No first byte at all, then each marker with one byte of its length missing.
  for (const Vec& cut : {Vec{}, Vec{0xFE, 0x01}, Vec{0xFF, 1, 2, 3}}) {
    EXPECT_FALSE(decode_varint_len(cut).has_value()) << cut.size();
  }
}

TEST(KeyEncodings, TupleElements) {
  const Vec a{1, 2}, b{}, c{3, 4, 5, 6, 7};
  // The spans only refer to a, b and c, which must outlive them.
  const std::vector<std::span<const std::uint8_t>> elements = {a, b, c};
  // Four-byte little-endian lengths of all elements but the last come first (2, then 0 for the
  // empty one), then the data back to back. The last element needs no length, since it is whatever
  // remains, so a single element below is stored as its bare bytes.
  EXPECT_EQ(serialize_tuple_elements_variable(elements),
            (Vec{2, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(serialize_tuple_elements_fixed(elements), (Vec{1, 2, 3, 4, 5, 6, 7}));
  const std::vector<std::span<const std::uint8_t>> one = {c};
  EXPECT_EQ(serialize_tuple_elements_variable(one), c);
}

}  // namespace
}  // namespace oskel

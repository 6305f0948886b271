/*
 * Checks the compact encoding of sum types as an index byte followed by the chosen alternative's
 * payload. The specialisations of Codec and Variant describe the test types to VariantCodec, and
 * the tests then go through to_compact, compact_size and from_compact. One sum type is a bare
 * std::variant, the other a struct holding one.
 */
#include <cstdint>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "corvane-core/encoding/variant_codec.hpp"
#include "fixtures.hpp"

// Sum types that travel in the compact shape only: chosen by index, with
// alternatives that have no JSON codec and may share a type.
namespace corvane::core::encoding::testing {

// A payload with a compact codec and nothing else.
struct Blob {
  std::uint8_t b = 0;
  friend bool operator==(const Blob&, const Blob&) = default;
};

// The index is unused in the body; it only makes Slot<0> and Slot<1> distinct types with identical
// contents.
template <std::size_t I>
struct Slot {
  Blob value;
  friend bool operator==(const Slot&, const Slot&) = default;
};

// A std::variant that is itself the sum type: two alternatives of one type.
using Twins = std::variant<Blob, Blob, std::string>;

// A wrapper whose alternatives carry their payload in a member.
struct Slots {
  std::variant<Slot<0>, Slot<1>> value;
  friend bool operator==(const Slots&, const Slots&) = default;
};

}  // namespace corvane::core::encoding::testing

namespace corvane::core::encoding {

template <>
struct Codec<testing::Blob> {
  // Must equal the number of bytes encode writes.
  static std::size_t size(const testing::Blob&) { return 1; }
  static void encode(compact::Writer& w, const testing::Blob& v) { w.u8(v.b); }
  static Decoded<testing::Blob> decode(compact::Reader& r) {
    auto b = r.u8();
    if (!b) return tl::unexpected(std::move(b.error()));
    return testing::Blob{*b};
  }
};

template <>
struct Variant<testing::Twins> {
  static constexpr std::string_view name = "Twins";
  static constexpr std::array<std::string_view, 3> names = {"Left", "Right", "Text"};
  static constexpr Tagging tagging = Tagging::Index;
  static constexpr auto alternatives = each_newtype<testing::Twins>();
};
// Explicit instantiation compiles the codec's members here, even those no test calls.
template struct VariantCodec<testing::Twins>;

template <>
struct Variant<testing::Slots> {
  static constexpr std::string_view name = "Slots";
  static constexpr std::array<std::string_view, 2> names = {"First", "Second"};
  static constexpr Tagging tagging = Tagging::Index;
  // Tuple order follows the order of the std::variant's alternatives, so Slot<1> is written with
  // index 1.
  static constexpr auto alternatives =
      std::make_tuple(newtype<&testing::Slot<0>::value>(), newtype<&testing::Slot<1>::value>());
};
template struct VariantCodec<testing::Slots>;

namespace {

using testing::Blob;
using testing::bytes;
using testing::error_of;

static_assert(!VariantCodec<testing::Twins>::kJson, "a compact-only sum type has no JSON functions");

TEST(CompactOnlyVariant, IndexThenPayloadEvenWhereAlternativesShareAType) {
  // Blob occurs twice in Twins, so construction by type would be ambiguous and the index must be
  // given.
  const testing::Twins left(std::in_place_index<0>, Blob{7});
  const testing::Twins right(std::in_place_index<1>, Blob{7});
  EXPECT_EQ(to_compact(left), bytes({0x00, 0x07}));
  EXPECT_EQ(to_compact(right), bytes({0x01, 0x07}));
  // Index 2, then the string's own encoding: length 2 and its two characters.
  EXPECT_EQ(to_compact(testing::Twins(std::in_place_index<2>, "ab")), bytes({0x02, 0x02, 'a', 'b'}));
  EXPECT_EQ(compact_size(right), 2U);

  auto back = from_compact<testing::Twins>(bytes({0x01, 0x07}));
  ASSERT_TRUE(back) << error_of(back);
  EXPECT_EQ(back->index(), 1U);
  EXPECT_EQ(*back, right);

  const testing::Slots second{testing::Slot<1>{Blob{9}}};
  EXPECT_EQ(to_compact(second), bytes({0x01, 0x09}));
  auto slots = from_compact<testing::Slots>(bytes({0x01, 0x09}));
  ASSERT_TRUE(slots) << error_of(slots);
  EXPECT_EQ(*slots, second);
}

TEST(CompactOnlyVariant, Refusals) {
  // Index 3 is one past the last alternative; the byte after it would be a valid Blob, so the
  // index alone causes the refusal.
  EXPECT_EQ(error_of(from_compact<testing::Twins>(bytes({0x03, 0x00}))),
            "invalid value: integer `3`, expected variant index 0 <= i < 3");
  // Index 0 is valid here, but the Blob's byte is missing; the empty input below lacks even the
  // index.
  EXPECT_FALSE(from_compact<testing::Slots>(bytes({0x00})));
  EXPECT_FALSE(from_compact<testing::Twins>(bytes({})));
}

}  // namespace
}  // namespace corvane::core::encoding

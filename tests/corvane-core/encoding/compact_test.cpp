#include "corvane-core/encoding/compact.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane-core/braid/braid_metadata.hpp"
#include "fixtures.hpp"

// The one replacement of operator new in this program: it counts what is
// held (heap_peak.hpp), and the largest single allocation, so a test can
// show that a forged count reserves nothing for the bytes it claims.
#include "heap_peak_new.hpp"

namespace corvane::core::encoding {
namespace {

using testing::bytes;
using testing::error_of;

struct VarintCase {
  std::uint64_t value;
  compact::Bytes encoded;
};

TEST(CompactVarint, WritesTheShortestFormAtEveryThreshold) {
  const std::vector<VarintCase> cases = {
      {0, bytes({0x00})},
      {250, bytes({0xFA})},
      {251, bytes({0xFB, 0xFB, 0x00})},
      {65535, bytes({0xFB, 0xFF, 0xFF})},
      {65536, bytes({0xFC, 0x00, 0x00, 0x01, 0x00})},
      {4294967295ULL, bytes({0xFC, 0xFF, 0xFF, 0xFF, 0xFF})},
      {4294967296ULL, bytes({0xFD, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00})},
      {std::numeric_limits<std::uint64_t>::max(), bytes({0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(to_compact(c.value), c.encoded);
    EXPECT_EQ(compact_size(c.value), c.encoded.size());
    EXPECT_EQ(from_compact<std::uint64_t>(c.encoded), c.value);
  }
}

TEST(CompactVarint, ReadsLongerFormsThanNeeded) {
  EXPECT_EQ(from_compact<std::uint64_t>(bytes({0xFB, 0x05, 0x00})), 5u);
  EXPECT_EQ(from_compact<std::uint64_t>(bytes({0xFC, 0x05, 0x00, 0x00, 0x00})), 5u);
  EXPECT_EQ(from_compact<std::uint64_t>(bytes({0xFD, 0x05, 0, 0, 0, 0, 0, 0, 0})), 5u);
  EXPECT_EQ(from_compact<std::uint16_t>(bytes({0xFD, 0x05, 0, 0, 0, 0, 0, 0, 0})), 5u);
  EXPECT_EQ(from_compact<std::string>(bytes({0xFB, 0x01, 0x00, 'a'})), "a");
}

TEST(CompactVarint, RefusesTheTwoReservedFirstBytes) {
  // Any integer, count, length or index: the first byte decides.
  const auto u128 = "Invalid value (u128 range): you may have a version or configuration disagreement?";
  EXPECT_EQ(error_of(from_compact<std::uint64_t>(bytes({0xFE}))), u128);
  EXPECT_EQ(error_of(from_compact<std::int32_t>(bytes({0xFE, 0, 0}))), u128);
  EXPECT_EQ(error_of(from_compact<std::string>(bytes({0xFE}))), u128);
  EXPECT_EQ(error_of(from_compact<std::vector<bool>>(bytes({0xFE}))), u128);
  EXPECT_EQ(error_of(from_compact<testing::Color>(bytes({0xFE}))), u128);
  const std::string reserved = error_of(from_compact<std::uint64_t>(bytes({0xFF})));
  EXPECT_NE(reserved.find("255"), std::string::npos) << reserved;
  EXPECT_NE(reserved.find("reserved"), std::string::npos) << reserved;
  EXPECT_EQ(error_of(from_compact<std::uint16_t>(bytes({0xFF}))), reserved);
}

TEST(CompactZigzag, MapsSignedValuesOntoUnsignedOnes) {
  struct Case {
    std::int64_t value;
    compact::Bytes encoded;
  };
  const std::vector<Case> cases = {
      {0, bytes({0x00})},
      {-1, bytes({0x01})},
      {1, bytes({0x02})},
      {-2, bytes({0x03})},
      {2, bytes({0x04})},
      {-126, bytes({0xFB, 0xFB, 0x00})},
      {125, bytes({0xFA})},
      {std::numeric_limits<std::int64_t>::max(), bytes({0xFD, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
      {std::numeric_limits<std::int64_t>::min(), bytes({0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(to_compact(c.value), c.encoded);
    EXPECT_EQ(compact_size(c.value), c.encoded.size());
    EXPECT_EQ(from_compact<std::int64_t>(c.encoded), c.value);
  }
  // The narrower signed kinds share the mapping.
  EXPECT_EQ(to_compact(std::int16_t{-126}), bytes({0xFB, 0xFB, 0x00}));
  EXPECT_EQ(to_compact(std::int32_t{-1}), bytes({0x01}));
  EXPECT_EQ(from_compact<std::int16_t>(bytes({0xFB, 0xFF, 0xFF})), std::numeric_limits<std::int16_t>::min());
  EXPECT_EQ(from_compact<std::int32_t>(to_compact(std::int64_t{std::numeric_limits<std::int32_t>::min()})),
            std::numeric_limits<std::int32_t>::min());
}

TEST(CompactShape, FixedLayoutsOfTheValueKinds) {
  EXPECT_EQ(to_compact(true), bytes({1}));
  EXPECT_EQ(to_compact(false), bytes({0}));
  EXPECT_EQ(to_compact(std::uint8_t{255}), bytes({0xFF}));
  EXPECT_EQ(to_compact(std::string()), bytes({0x00}));
  EXPECT_EQ(to_compact(std::string("hé")), bytes({0x03, 'h', 0xC3, 0xA9}));
  EXPECT_EQ(to_compact(std::optional<std::string>()), bytes({0x00}));
  EXPECT_EQ(to_compact(std::optional<std::string>("")), bytes({0x01, 0x00}));
  EXPECT_EQ(to_compact(1.0), bytes({0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
  EXPECT_EQ(to_compact(std::vector<std::uint16_t>{1, 300}), bytes({0x02, 0x01, 0xFB, 0x2C, 0x01}));
  EXPECT_EQ(to_compact(std::map<std::string, bool>{{"b", true}, {"a", false}}),
            bytes({0x02, 0x01, 'a', 0x00, 0x01, 'b', 0x01}));
  EXPECT_EQ(to_compact(testing::Color::Blue), bytes({0x02}));
  // A record is its fields one after another, with no count and no names.
  EXPECT_EQ(to_compact(testing::Point{"p", 251, -1}), bytes({0x01, 'p', 0xFB, 0xFB, 0x00, 0x01}));
  // Variants: the index, then the data.
  EXPECT_EQ(to_compact(testing::Shape{testing::Rect{1, 2}}), bytes({0x02, 0x01, 0x02}));
  EXPECT_EQ(to_compact(testing::Shape{testing::Empty{}}), bytes({0x00}));
}

TEST(CompactShape, ReadsEmptyAndAbsentValues) {
  EXPECT_EQ(from_compact<std::string>(bytes({0x00})), "");
  EXPECT_EQ(from_compact<std::optional<std::string>>(bytes({0x00})).value(), std::nullopt);
  EXPECT_EQ(from_compact<std::optional<std::string>>(bytes({0x01, 0x00})).value(), std::optional<std::string>(""));
  EXPECT_EQ(from_compact<std::vector<std::string>>(bytes({0x00})), std::vector<std::string>{});
}

struct ErrorCase {
  const char* what;
  std::string (*read)(const compact::Bytes&);
  compact::Bytes input;
  std::string message;
};

template <class T>
std::string read_as(const compact::Bytes& b) {
  return error_of(from_compact<T>(b));
}

TEST(CompactReader, MessagesOfEveryRefusal) {
  const std::string eof = "io error: unexpected end of file";
  const std::vector<ErrorCase> cases = {
      {"empty input for a bool", &read_as<bool>, {}, eof},
      {"count cut short", &read_as<std::vector<bool>>, bytes({0xFB, 0x01}), eof},
      {"text longer than the input", &read_as<std::string>, bytes({0x03, 'a', 'b'}), eof},
      {"float cut short", &read_as<double>, bytes({0, 0, 0, 0, 0, 0, 0}), eof},
      {"list cut short", &read_as<std::vector<bool>>, bytes({0x03, 0x01, 0x00}), eof},
      {"bool byte 2", &read_as<bool>, bytes({0x02}), "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"bool byte 255", &read_as<bool>, bytes({0xFF}),
       "invalid u8 while decoding bool, expected 0 or 1, found 255"},
      {"option tag 2", &read_as<std::optional<bool>>, bytes({0x02}), "tag for enum is not valid, found 2"},
      {"option tag 7 in a record", &read_as<testing::Note>, bytes({0x00, 0x07}),
       "tag for enum is not valid, found 7"},
      {"invalid utf-8 sequence", &read_as<std::string>, bytes({0x03, 'a', 0xC3, 0x28}),
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"utf-8 cut short", &read_as<std::string>, bytes({0x02, 'a', 0xE2}),
       "string is not valid utf8: incomplete utf-8 byte sequence from index 1"},
      {"surrogate in utf-8", &read_as<std::string>, bytes({0x03, 0xED, 0xA0, 0x80}),
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"u16 overflow", &read_as<std::uint16_t>, bytes({0xFC, 0x00, 0x00, 0x01, 0x00}),
       "Invalid u16 65536: you may have a version disagreement?"},
      {"u32 overflow", &read_as<std::uint32_t>, bytes({0xFD, 0, 0, 0, 0, 1, 0, 0, 0}),
       "Invalid u32 4294967296: you may have a version disagreement?"},
      {"i16 overflow", &read_as<std::int16_t>, bytes({0xFC, 0x00, 0x00, 0x01, 0x00}),
       "Invalid i16 32768: you may have a version disagreement?"},
      {"i16 underflow", &read_as<std::int16_t>, bytes({0xFC, 0x01, 0x00, 0x01, 0x00}),
       "Invalid i16 -32769: you may have a version disagreement?"},
      {"i32 overflow", &read_as<std::int32_t>, bytes({0xFD, 0, 0, 0, 0, 1, 0, 0, 0}),
       "Invalid i32 2147483648: you may have a version disagreement?"},
      {"variant index too large", &read_as<testing::Color>, bytes({0x03}),
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"variant index of a data enum", &read_as<testing::Shape>, bytes({0xFB, 0x00, 0x01}),
       "invalid value: integer `256`, expected variant index 0 <= i < 3"},
      {"variant index beyond 32 bits", &read_as<testing::Color>, bytes({0xFD, 0, 0, 0, 0, 1, 0, 0, 0}),
       "Invalid u32 4294967296: you may have a version disagreement?"},
      {"one byte too many", &read_as<testing::Point>, bytes({0x00, 0x00, 0x00, 0x00}),
       "Slice had bytes remaining after deserialization"},
      {"one byte too many after a bool", &read_as<bool>, bytes({0x01, 0x00}),
       "Slice had bytes remaining after deserialization"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.read(c.input), c.message) << c.what;
  }
}

TEST(CompactReader, FreeFormJsonIsRefusedOnItsOwn) {
  const auto e = from_compact<nlohmann::json>(bytes({0x02, '{', '}'}));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), compact::kSelfDescribing);
  EXPECT_FALSE(e.error().position());
}

TEST(CompactReader, JsonTextMapReadsEachTextBack) {
  const JsonTextMapCodec::Map m = {{"a", nlohmann::json::parse(R"({"z":1,"b":[true,null]})")}, {"c", "x"}};
  compact::Bytes out;
  compact::Writer w(out);
  JsonTextMapCodec::encode(w, m);
  EXPECT_EQ(out.size(), JsonTextMapCodec::size(m));
  compact::Reader r(out);
  auto back = JsonTextMapCodec::decode(r);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, m);
  EXPECT_TRUE(r.finish());

  // A text that is not JSON fails with the JSON reader's own message.
  const auto bad = bytes({0x01, 0x01, 'k', 0x02, '[', '1'});
  compact::Reader r2(bad);
  auto e = JsonTextMapCodec::decode(r2);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().to_string(), "EOF while parsing a list at line 1 column 2");
}

// Guards against a free-form JSON value written as text into a scratch
// string and then copied into the message: a message carrying a large value
// held its text twice at once, the scratch copy beside what was reserved for
// the message. The text is written once, straight into the message, and its
// bytes are those of the value's text copied in whole.
TEST(CompactWriter, WritesAJsonValueStraightIntoTheMessage) {
  std::string long_text(300 * 1024, 'x');
  const std::string_view specials = "\"\\\n\x01\xC3\xA9/";
  for (std::size_t i = 0; i + specials.size() < long_text.size(); i += 97) {
    long_text.replace(i, specials.size(), specials);
  }
  const auto mixed = nlohmann::json::parse(R"({"a":[1,-2,2.5,true,null,"\u00e9\t"],"b":{"c":{}}})");
  // Wide: counting its text's length keeps no list of the elements to come.
  nlohmann::json rows = nlohmann::json::array();
  for (int i = 0; i < 4000; ++i) {
    rows.push_back({{"n", i}, {"neg", -i}, {"f", i / 8.0}, {"ok", i % 2 == 0}, {"none", nullptr},
                    {"s", "\xC3\xA9\t" + std::to_string(i)}});
  }
  const std::vector<nlohmann::json> values = {long_text, mixed, rows, nlohmann::json::object(), 2.0, -7, "short"};
  for (const auto& value : values) {
    SCOPED_TRACE(value.type_name());
    const JsonMap map(JsonMap::Base{{"value", value}});
    compact::Bytes copied;
    compact::Writer copying(copied);
    copying.varint(1);
    copying.text("value");
    copying.text(to_json_text(value));
    compact::Bytes out;
    out.reserve(JsonTextMapCodec::size(map));
    compact::Writer w(out);
    JsonTextMapCodec::encode(w, map);
    EXPECT_TRUE(out == copied);

    // A record holding the value, encoded into the bytes reserved for it,
    // holds nothing else while it is written.
    types::BraidMetadata metadata;
    metadata.custom = map;
    compact::Bytes message;
    message.reserve(compact_size(metadata));
    const std::size_t held = corvane::testing::peak_during([&] {
      compact::Writer record(message);
      Codec<types::BraidMetadata>::encode(record, metadata);
      return 0;
    });
    if (corvane::testing::heap_counted()) {
      EXPECT_EQ(held, 0u);
    }
    EXPECT_EQ(message.size(), compact_size(metadata));
    EXPECT_EQ(from_compact<types::BraidMetadata>(message), metadata);
  }
}

// Guards against a reader that trusts a count: a 10-byte message claiming
// 2^60 elements must fail on the missing bytes, not reserve memory for them.
TEST(CompactReader, ForgedCountFailsCleanlyWithoutReserving) {
  const auto forged = bytes({0xFD, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x01});
  ASSERT_EQ(forged.size(), 10u);
  EXPECT_EQ(error_of(from_compact<std::vector<std::string>>(forged)), "io error: unexpected end of file");
  EXPECT_EQ(error_of(from_compact<std::vector<testing::Point>>(forged)), "io error: unexpected end of file");
  EXPECT_EQ(error_of(from_compact<std::vector<std::uint64_t>>(forged)), "io error: unexpected end of file");
  EXPECT_EQ(error_of(from_compact<std::map<std::string, std::string>>(forged)),
            "io error: unexpected end of file");
  EXPECT_EQ(error_of(from_compact<std::string>(forged)), "io error: unexpected end of file");
  // At most 1 MiB worth of elements is reserved ahead of the data.
  EXPECT_EQ(compact::Reader::reserve_for(std::uint64_t{1} << 60, 32), (1u << 20) / 32);
  EXPECT_EQ(compact::Reader::reserve_for(3, 32), 3u);
  EXPECT_EQ(compact::Reader::reserve_for(std::uint64_t{1} << 60, 0), 1u << 20);
}

// The largest allocation made by reading `input` as a T, and its message.
template <class T>
std::pair<std::size_t, std::string> largest_allocation_reading(const compact::Bytes& input) {
  corvane::testing::reset_largest_allocation();
  auto r = from_compact<T>(input);
  return {corvane::testing::largest_allocation(), r ? std::string() : r.error().message()};
}

// A count is refused when the bytes left cannot hold that many elements, so
// nothing is reserved for it: the 9-byte message claiming 2^48 texts, and the
// same claim nested inside an otherwise valid list and record.
TEST(CompactReader, CountLargerThanTheBytesLeftIsRefusedBeforeReserving) {
  const std::string eof = "io error: unexpected end of file";
  const auto nine = bytes({0xFD, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00});
  const auto nested = bytes({0x02, 0x01, 0x01, 'a', 0xFD, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00});
  // A session record whose list of tags claims 2^48 texts.
  const auto in_record = bytes({0x01, 's', 0x05, 0xFD, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x01});
  for (const auto& [largest, message] :
       {largest_allocation_reading<std::vector<std::string>>(nine),
        largest_allocation_reading<std::map<std::string, std::string>>(nine),
        largest_allocation_reading<std::vector<std::vector<std::string>>>(nested),
        largest_allocation_reading<testing::Session>(in_record)}) {
    EXPECT_EQ(message, eof);
    EXPECT_LT(largest, 256u);
  }
  // A count the bytes can hold is read as before.
  EXPECT_EQ(from_compact<std::vector<std::string>>(bytes({0x02, 0x00, 0x01, 'x'})),
            (std::vector<std::string>{"", "x"}));
  compact::Reader r(nine);
  EXPECT_EQ(r.count().error().message(), eof);
}

TEST(CompactReader, ListLargerThanTheReserveStillReads) {
  std::vector<std::uint64_t> big(200000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = i * 977;
  EXPECT_EQ(from_compact<std::vector<std::uint64_t>>(to_compact(big)), big);
}

testing::Envelope sample_envelope() {
  testing::Envelope e;
  e.point = {"origin", 70000, -5};
  e.session = testing::Session{"s-1", 300, {"a", "bé"}, true};
  e.notes = {{"first", std::nullopt, 0.25}, {"", std::string("ann"), std::nullopt}};
  e.color = testing::Color::Green;
  e.shape = testing::Shape{testing::Rect{3, 4}};
  e.counters = {{"k", -300}, {"z", 2}};
  e.event = testing::Event{testing::Moved{1, 2}};
  return e;
}

// Every proper prefix of a valid message is a clean error, never a crash or
// a value.
TEST(CompactReader, EveryTruncationOfAValidMessageIsAnError) {
  const auto full = to_compact(sample_envelope());
  ASSERT_EQ(from_compact<testing::Envelope>(full), sample_envelope());
  for (std::size_t n = 0; n < full.size(); ++n) {
    const std::span<const std::uint8_t> prefix(full.data(), n);
    const auto r = from_compact<testing::Envelope>(prefix);
    ASSERT_FALSE(r) << "prefix of " << n << " bytes";
    EXPECT_EQ(r.error().message(), "io error: unexpected end of file") << "prefix of " << n << " bytes";
    EXPECT_FALSE(r.error().position());
  }
}

// A single flipped byte anywhere either reads some value or gives an error
// value; it never crashes or reads out of bounds (the sanitizer build checks).
TEST(CompactReader, ForgedBytesNeverEscapeTheInput) {
  const auto full = to_compact(sample_envelope());
  for (std::size_t i = 0; i < full.size(); ++i) {
    for (int v : {0x00, 0x02, 0x7F, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF}) {
      auto copy = full;
      copy[i] = static_cast<std::uint8_t>(v);
      auto r = from_compact<testing::Envelope>(copy);
      if (!r) {
        EXPECT_FALSE(r.error().message().empty());
      }
    }
  }
}

}  // namespace
}  // namespace corvane::core::encoding

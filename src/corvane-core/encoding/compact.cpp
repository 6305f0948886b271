/*
 * Turns numbers and texts into compact bytes and back, for the cases the header does not inline.
 * Writes append to the caller's buffer; reads move one cursor forward over a fixed span and return
 * a value or a DecodeError. Integers wider than a byte go through varint(), whose 64-bit result is
 * then range-checked or unzigzagged, and a text takes its length from it. A failed read may
 * already have moved the cursor, so decoding cannot resume after an error.
 */
#include "corvane-core/encoding/compact.hpp"

#include <bit>
#include <limits>

#include <fmt/format.h>

#include "corvane-core/encoding/messages.hpp"
#include "corvane-core/text/utf8.hpp"

namespace corvane::core::encoding::compact {

// Multi-byte values are copied raw between host memory and the buffer with no byte swap, so a
// big-endian host would write them reversed.
static_assert(std::endian::native == std::endian::little, "the compact codec assumes a little-endian host");

// The first byte alone tells the reader how many follow, because 251 to 253 are never written as
// plain values. For example, 300 is 0x012C and goes out as 251, 0x2C, 0x01.
void Writer::varint(std::uint64_t v) {
  if (v <= 250) {
    out_.push_back(static_cast<std::uint8_t>(v));
  } else if (v <= 0xFFFF) {
    out_.push_back(251);
    const auto w = static_cast<std::uint16_t>(v);
    append(&w, 2);
  } else if (v <= 0xFFFFFFFFULL) {
    out_.push_back(252);
    const auto w = static_cast<std::uint32_t>(v);
    append(&w, 4);
  } else {
    out_.push_back(253);
    append(&v, 8);
  }
}

void Writer::f64(double v) { append(&v, 8); }

// The length counts bytes, not characters: a single é is written as 2, 0xC3, 0xA9.
void Writer::text(std::string_view s) {
  varint(s.size());
  append(s.data(), s.size());
}

tl::unexpected<DecodeError> Reader::unexpected_end() { return fail(std::string(kUnexpectedEnd)); }

// boolean() comes here only at the end of the data or on a byte above 1, so from there this ends
// in an error.
Decoded<bool> Reader::boolean_slow() {
  auto b = u8();
  if (!b) return tl::unexpected(b.error());
  if (*b > 1) return fail(fmt::format("invalid u8 while decoding bool, expected 0 or 1, found {}", *b));
  return *b == 1;
}

Decoded<bool> Reader::option_tag_slow() {
  auto b = u8();
  if (!b) return tl::unexpected(b.error());
  if (*b > 1) return fail(fmt::format("tag for enum is not valid, found {}", *b));
  return *b == 1;
}

// varint() comes here when no byte is left or the first one is above 250.
Decoded<std::uint64_t> Reader::varint_slow() {
  auto first = u8();
  if (!first) return tl::unexpected(first.error());
  auto fixed = [&](std::size_t n) -> Decoded<std::uint64_t> {
    if (auto ok = need(n); !ok) return tl::unexpected(ok.error());
    // Starting from zero clears the high bytes that a 2- or 4-byte copy leaves alone.
    std::uint64_t v = 0;
    std::memcpy(&v, data_.data() + pos_, n);
    pos_ += n;
    return v;
  };
  switch (*first) {
    case 251: return fixed(2);
    case 252: return fixed(4);
    case 253: return fixed(8);
    case 254: return fail("Invalid value (u128 range): you may have a version or configuration disagreement?");
    case 255:
      return fail(
          "byte 255 is a reserved extension point and encodes nothing: do the writer and reader "
          "differ in version or configuration?");
    // varint() has already taken values up to 250, so this serves only a direct call.
    default: return static_cast<std::uint64_t>(*first);
  }
}

namespace {
// Takes the whole result so that a read error passes through unchanged. The range is tested before
// the cast, which would otherwise wrap 65536 to 0 for a 16-bit target.
template <class T>
Decoded<T> narrow_unsigned(Decoded<std::uint64_t> v, std::string_view name) {
  if (!v) return tl::unexpected(v.error());
  if (*v > std::numeric_limits<T>::max()) {
    return fail(fmt::format("Invalid {} {}: you may have a version disagreement?", name, *v));
  }
  return static_cast<T>(*v);
}
// Both bounds matter here: for 16 bits, 40000 and -40000 are each refused.
template <class T>
Decoded<T> narrow_signed(Decoded<std::int64_t> v, std::string_view name) {
  if (!v) return tl::unexpected(v.error());
  if (*v > std::numeric_limits<T>::max() || *v < std::numeric_limits<T>::min()) {
    return fail(fmt::format("Invalid {} {}: you may have a version disagreement?", name, *v));
  }
  return static_cast<T>(*v);
}
}  // namespace

Decoded<std::uint16_t> Reader::u16() { return narrow_unsigned<std::uint16_t>(varint(), "u16"); }
Decoded<std::uint32_t> Reader::u32() { return narrow_unsigned<std::uint32_t>(varint(), "u32"); }

// A raw 3 becomes -2: 3 >> 1 is 1, and the set low bit flips all its bits.
Decoded<std::int64_t> Reader::i64() {
  auto v = varint();
  if (!v) return tl::unexpected(v.error());
  return unzigzag(*v);
}
Decoded<std::int32_t> Reader::i32() { return narrow_signed<std::int32_t>(i64(), "i32"); }
Decoded<std::int16_t> Reader::i16() { return narrow_signed<std::int16_t>(i64(), "i16"); }

Decoded<double> Reader::f64() {
  if (auto ok = need(8); !ok) return tl::unexpected(ok.error());
  double v;
  // The cursor can stand at any offset, so the bytes are copied rather than read through a double
  // pointer.
  std::memcpy(&v, data_.data() + pos_, 8);
  pos_ += 8;
  return v;
}

Decoded<std::string> Reader::text() {
  std::string out;
  if (auto ok = text_into(out); !ok) return tl::unexpected(std::move(ok.error()));
  return out;
}

// `out` is assigned only after the length and UTF-8 checks pass, so a failure leaves its old
// contents.
Decoded<void> Reader::text_into(std::string& out) {
  auto bytes = text_view();
  if (!bytes) return tl::unexpected(std::move(bytes.error()));
  out.assign(*bytes);
  return {};
}

Decoded<std::string_view> Reader::text_view_slow() {
  auto len = varint();
  if (!len) return tl::unexpected(std::move(len.error()));
  // The length is checked against what remains before anything is allocated.
  if (*len > remaining()) return unexpected_end();
  // The view points into the message itself and is valid only as long as those bytes are. The cast
  // cannot lose bits, since the length is at most remaining().
  const std::string_view bytes(reinterpret_cast<const char*>(data_.data() + pos_), static_cast<std::size_t>(*len));
  pos_ += bytes.size();
  if (auto bad = text::validate_utf8(bytes)) {
    return fail("string is not valid utf8: " + bad->to_string());
  }
  return bytes;
}

// A count of 3 accepts 0, 1 and 2; a count of 0 refuses every index.
Decoded<std::uint32_t> Reader::variant_index(std::uint32_t count) {
  auto index = u32();
  if (!index) return tl::unexpected(index.error());
  if (*index >= count) {
    return fail(messages::invalid_value(messages::found_unsigned(*index),
                                        fmt::format("variant index 0 <= i < {}", count)));
  }
  return *index;
}

Decoded<void> Reader::finish() const {
  if (remaining() != 0) return fail(std::string(kBytesRemaining));
  return {};
}

}  // namespace corvane::core::encoding::compact

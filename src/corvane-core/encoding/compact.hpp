#pragma once

// The compact binary shape: values one after another without names or type
// marks. Unsigned integers of 16 bits or more, lengths, counts and variant
// indices are variable-length:
//
//   0 ..= 250            one byte, the value
//   251 ..= 0xFFFF       0xFB, then 2 bytes little-endian
//   ..= 0xFFFF_FFFF      0xFC, then 4 bytes little-endian
//   above                0xFD, then 8 bytes little-endian
//
// The writer always takes the shortest form; the reader accepts any. 0xFE
// (a 128-bit value) and 0xFF (reserved) are refused. Signed integers are
// zigzag-mapped (0, -1, 1, -2 -> 0, 1, 2, 3) first. Floats are 8 bytes
// little-endian; texts are a length and UTF-8 bytes; an optional value is a
// tag byte 0 (absent) or 1 followed by the value.

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-core/encoding/decode_error.hpp"

namespace corvane::core::encoding::compact {

using Bytes = std::vector<std::uint8_t>;

[[nodiscard]] constexpr std::size_t varint_size(std::uint64_t v) noexcept {
  return v <= 250 ? 1 : v <= 0xFFFF ? 3 : v <= 0xFFFFFFFFULL ? 5 : 9;
}
[[nodiscard]] constexpr std::uint64_t zigzag(std::int64_t v) noexcept {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
[[nodiscard]] constexpr std::int64_t unzigzag(std::uint64_t v) noexcept {
  return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
}
[[nodiscard]] constexpr std::size_t text_size(std::string_view s) noexcept {
  return varint_size(s.size()) + s.size();
}

// Appends to a buffer that the size pass has already reserved.
class Writer {
 public:
  explicit Writer(Bytes& out) : out_(out) {}

  void u8(std::uint8_t v) { out_.push_back(v); }
  void boolean(bool v) { out_.push_back(v ? 1 : 0); }
  void varint(std::uint64_t v);
  void signed_varint(std::int64_t v) { varint(zigzag(v)); }
  void f64(double v);
  void text(std::string_view s);
  // A text of `n` bytes that `write(bytes)` appends to the buffer itself,
  // after its length: a text made by a writer of its own (a JSON value's)
  // goes straight into the message, with no copy of it on the side.
  template <class Write>
  void text_written_by(std::size_t n, Write&& write) {
    varint(n);
    [[maybe_unused]] const std::size_t start = out_.size();
    write(out_);
    assert(out_.size() - start == n && "the text is as long as its length says");
  }

 private:
  void append(const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
  }
  Bytes& out_;
};

// Reads values from exactly the bytes of one message.
class Reader {
 public:
  // The most reserved ahead of the data of a list, whatever its count says.
  static constexpr std::size_t kMaxPreallocBytes = 1 << 20;

  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

  // The one-byte cases are inline: they are most of what a message holds.
  [[nodiscard]] Decoded<std::uint8_t> u8() {
    if (pos_ >= data_.size()) return unexpected_end();
    return data_[pos_++];
  }
  [[nodiscard]] Decoded<bool> boolean() {
    if (pos_ < data_.size() && data_[pos_] <= 1) return data_[pos_++] == 1;
    return boolean_slow();
  }
  // The tag of an optional value: absent (false) or present (true).
  [[nodiscard]] Decoded<bool> option_tag() {
    if (pos_ < data_.size() && data_[pos_] <= 1) return data_[pos_++] == 1;
    return option_tag_slow();
  }
  [[nodiscard]] Decoded<std::uint64_t> varint() {
    if (pos_ < data_.size() && data_[pos_] <= 250) return data_[pos_++];
    return varint_slow();
  }
  [[nodiscard]] Decoded<std::uint16_t> u16();
  [[nodiscard]] Decoded<std::uint32_t> u32();
  [[nodiscard]] Decoded<std::int64_t> i64();
  [[nodiscard]] Decoded<std::int32_t> i32();
  [[nodiscard]] Decoded<std::int16_t> i16();
  [[nodiscard]] Decoded<double> f64();
  [[nodiscard]] Decoded<std::string> text();
  // The same, read into an existing string (whose capacity is reused).
  [[nodiscard]] Decoded<void> text_into(std::string& out);
  // The same checks, handing out a view of the text's bytes in the message.
  // The empty text is inline: a frame may hold little else.
  [[nodiscard]] Decoded<std::string_view> text_view() {
    if (pos_ < data_.size() && data_[pos_] == 0) {
      ++pos_;
      return std::string_view();
    }
    return text_view_slow();
  }
  // A variant index below `count`.
  [[nodiscard]] Decoded<std::uint32_t> variant_index(std::uint32_t count);
  // A list or map count. Every element takes at least `min_element_bytes`
  // bytes (one unless told otherwise), so a count the bytes left cannot hold
  // is refused here, before anything is reserved or read for it.
  [[nodiscard]] Decoded<std::uint64_t> count(std::size_t min_element_bytes = 1) {
    auto n = varint();
    if (n && min_element_bytes != 0 && *n > remaining() / min_element_bytes) return unexpected_end();
    return n;
  }
  // How many elements to reserve ahead of a list of `count` elements: never
  // more than 1 MiB worth. After count(), `count` is at most the bytes left.
  [[nodiscard]] static std::size_t reserve_for(std::uint64_t count, std::size_t element_size) {
    const std::size_t cap = kMaxPreallocBytes / (element_size ? element_size : 1);
    return static_cast<std::size_t>(count < cap ? count : cap);
  }
  // The capacity a list of `count` elements ends with once read: what
  // reserve_for() gave, doubled as the elements arrive while it is full.
  [[nodiscard]] static std::size_t list_capacity(std::uint64_t count, std::size_t element_size) {
    std::size_t capacity = reserve_for(count, element_size);
    if (capacity == count) return capacity;
    if (capacity == 0) capacity = 1;
    while (capacity < count) capacity *= 2;
    return capacity;
  }
  // Fails unless every byte was used.
  [[nodiscard]] Decoded<void> finish() const;

  [[nodiscard]] std::size_t remaining() const noexcept { return data_.size() - pos_; }

 private:
  [[nodiscard]] Decoded<void> need(std::size_t n) const {
    if (remaining() < n) return unexpected_end();
    return {};
  }
  [[nodiscard]] static tl::unexpected<DecodeError> unexpected_end();
  [[nodiscard]] Decoded<bool> boolean_slow();
  [[nodiscard]] Decoded<bool> option_tag_slow();
  [[nodiscard]] Decoded<std::uint64_t> varint_slow();
  [[nodiscard]] Decoded<std::string_view> text_view_slow();
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// Messages of the compact reader.
inline constexpr std::string_view kUnexpectedEnd = "io error: unexpected end of file";
inline constexpr std::string_view kBytesRemaining = "Slice had bytes remaining after deserialization";
inline constexpr std::string_view kSelfDescribing =
    "the compact form cannot read values that describe themselves";

}  // namespace corvane::core::encoding::compact

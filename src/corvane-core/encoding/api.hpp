#pragma once

// Entry points: a value of any type with a Codec, to and from JSON text,
// in-memory JSON values and the compact shape. The in-memory JSON value type
// is only declared here: a source that builds one (to_json_value) or looks
// into one includes <nlohmann/json.hpp> itself.

#include <span>
#include <string>
#include <string_view>

#include "corvane-core/encoding/codec.hpp"
#include "corvane-core/encoding/content_source.hpp"
#include "corvane-core/encoding/enum.hpp"
#include "corvane-core/encoding/heap_tally.hpp"
#include "corvane-core/encoding/json_value_source.hpp"
#include "corvane-core/encoding/record.hpp"
#include "corvane-core/encoding/text_source.hpp"

namespace corvane::core::encoding {

template <class T>
void append_json_text(std::string& out, const T& v) {
  JsonTextWriter w(out);
  Codec<T>::write_text(w, v);
}

template <class T>
[[nodiscard]] std::string to_json_text(const T& v) {
  std::string out;
  append_json_text(out, v);
  return out;
}

// The same within `bounds`: false when the writer stopped (past the limit,
// or a growth of `out` refused), and what it wrote is then a cut text.
template <class T>
[[nodiscard]] bool append_json_text(std::string& out, const T& v, const TextBounds& bounds) {
  JsonTextWriter w(out, bounds);
  Codec<T>::write_text(w, v);
  return !w.stopped();
}

template <class T>
[[nodiscard]] JsonValue<T> to_json_value(const T& v) {
  return Codec<T>::to_value(v);
}

// The same, taking what the value holds from `allowance` as it grows. When a
// take is refused the value is incomplete (allowance.refused()) and must not
// be answered; what was taken stays taken until the caller gives it back.
template <class T>
[[nodiscard]] JsonValue<T> to_json_value(const T& v, memory::Allowance& allowance) {
  return Codec<T>::to_value(v, allowance);
}

// One whole document: the value, surrounded by nothing but white space.
template <class T>
[[nodiscard]] Decoded<T> from_json_text(std::string_view text) {
  TextSource src(text);
  auto v = Codec<T>::read(src);
  if (!v) return v;
  if (auto ok = src.finish(); !ok) {
    if constexpr (std::is_same_v<T, nlohmann::json>) release_json(*v);
    return tl::unexpected(ok.error());
  }
  return v;
}

// Reads the value where it stands; it is not copied first.
template <class T>
[[nodiscard]] Decoded<T> from_json_value(const nlohmann::json& value) {
  JsonValueSource src(value);
  return Codec<T>::read(src);
}

// Parses JSON text into an in-memory value with this system's reader.
[[nodiscard]] Decoded<nlohmann::json> parse_json(std::string_view text);

template <class T>
[[nodiscard]] std::size_t compact_size(const T& v) {
  return Codec<T>::size(v);
}

// Grows the buffer once, by the size the counting pass gives, then writes.
template <class T>
void append_compact(compact::Bytes& out, const T& v) {
  out.reserve(out.size() + Codec<T>::size(v));
  compact::Writer w(out);
  Codec<T>::encode(w, v);
}

template <class T>
[[nodiscard]] compact::Bytes to_compact(const T& v) {
  compact::Bytes out;
  append_compact(out, v);
  return out;
}

// One whole message: every byte must be used.
template <class T>
[[nodiscard]] Decoded<T> from_compact(std::span<const std::uint8_t> bytes) {
  compact::Reader r(bytes);
  auto v = Codec<T>::decode(r);
  if (!v) return v;
  if (auto ok = r.finish(); !ok) return tl::unexpected(ok.error());
  return v;
}

// The most heap memory from_compact<T>(bytes) holds at once, the value it
// gives included, known before anything is built (codec.hpp's measure): one
// pass over the bytes, allocating nothing (but once for each record type,
// the first time it is counted). Never less than the allocator's peak while
// decoding runs, and close to it (texts, element storage and nodes counted
// at the allocator's block sizes; a list that grows past what was reserved
// counted with its old storage beside the new). When the count fails,
// decoding fails too and need not be tried: the error is decoding's own,
// unless decoding would first refuse a value once read or a JSON text that
// does not parse. Such values and texts are counted all the same.
template <class T>
[[nodiscard]] Decoded<std::size_t> decoded_footprint(std::span<const std::uint8_t> bytes) {
  compact::Reader r(bytes);
  HeapTally heap;
  if (auto ok = measure<Codec<T>>(r, heap); !ok) return tl::unexpected(std::move(ok.error()));
  if (auto ok = r.finish(); !ok) return tl::unexpected(ok.error());
  return heap.peak();
}

// The same for from_json_text<T>(json_text): the most it holds at once, the
// reader's scratch and what the value keeps once read included (a free-form
// JSON value counted as parsed_json_footprint counts it, a list by its own
// elements' sizes). Found without building the value (codec.hpp's
// measure_text), in one pass over the text holding a bounded scratch
// (buffered alternatives read their own text again: one more pass over each
// such value). Text that decodes always gets a count; text that does not may
// get an error, or a count.
template <class T>
[[nodiscard]] Decoded<std::size_t> decoded_text_footprint(std::string_view json_text) {
  TextSource src(json_text, TextSource::Mode::Counting);
  HeapTally heap;
  if (auto ok = measure_text<Codec<T>>(src, heap); !ok) return tl::unexpected(std::move(ok.error()));
  if (auto ok = src.finish(); !ok) return tl::unexpected(std::move(ok.error()));
  return heap.peak() + src.scratch_footprint() + src.passing_footprint();
}

}  // namespace corvane::core::encoding

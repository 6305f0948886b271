#pragma once

// Reading parts of a stored record's JSON text without decoding the braid,
// for the record probe (record_probe.hpp) and what a change reads of a
// record (record_terms.hpp): members found by the braid reader's rules,
// and strings compared or handed out as the reader decodes them, from a
// counting source whose scratch is bounded.

#include <algorithm>
#include <array>
#include <bitset>
#include <compare>
#include <cstddef>
#include <initializer_list>
#include <string_view>

#include "corvane-core/encoding/api.hpp"
#include "corvane-core/encoding/messages.hpp"

namespace corvane::store_oskel::record_text {

using core::encoding::Decoded;
using core::encoding::JsonKind;
using core::encoding::TextSource;

template <class T>
using Fields = core::encoding::RecordCodec<T>;

// The number of the field under `key` in T's field table (its position in
// the array form). A key that is not a field does not compile.
template <class T>
consteval std::size_t field_number(std::string_view key) {
  const auto& keys = Fields<T>::kKeys;
  const auto found = std::find(keys.begin(), keys.end(), key);
  if (found == keys.end()) throw "not a field of the record";
  return static_cast<std::size_t>(found - keys.begin());
}

// A string of a record's text as the reader decodes it, read in pieces:
// one that holds escapes is decoded a few bytes at a time from where it
// stands in the text, so no copy of it is made however long it is. It
// views what it was made from, and is valid while that is.
class TextPieces {
 public:
  // A text as it stands: one piece.
  explicit TextPieces(std::string_view text) : rest_(text) {}
  // The body of a JSON string between its quotes, escapes and all, as a
  // reader accepted it. (An escape it would refuse ends the text there.)
  [[nodiscard]] static TextPieces escaped(std::string_view body) {
    TextPieces text(body);
    text.escaped_ = true;
    return text;
  }

  // The next piece of the text, empty at its end: a run of bytes without
  // escapes as it stands, or escapes decoded into the reader's own buffer
  // (valid until the next call). Calls on a copy start from where it is.
  [[nodiscard]] std::string_view next();

  // The order of the text followed by the pieces of `tail` against
  // `stored`, bytewise over the shorter then the shorter first (as the
  // engine orders keys), with no copy of either.
  [[nodiscard]] std::strong_ordering order(std::string_view stored,
                                           std::initializer_list<std::string_view> tail = {}) const;
  [[nodiscard]] bool equals(std::string_view want) const { return order(want) == 0; }

 private:
  std::string_view rest_;  // what is left to read
  bool escaped_ = false;
  std::array<char, 64> decoded_{};  // escapes decoded, at most four bytes each
};

// The string at the cursor as the reader decodes it, in pieces. A string a
// counting source hands out by its length only is read from its text.
[[nodiscard]] Decoded<TextPieces> read_pieces(TextSource& src);

// Whether the string at the cursor reads as `want`; one a counting source
// hands out by its length only is compared piece by piece.
[[nodiscard]] Decoded<bool> text_equals(TextSource& src, std::string_view want);

// The same for an optional text: null is absent, and equals nothing.
[[nodiscard]] Decoded<bool> optional_text_equals(TextSource& src, std::string_view want);

// The string just read from `src` as `read`: whether a counting source
// handed it out by its length only, and then the extent of its text in
// src.text(), from its opening quote to past its closing one.
struct StringExtent {
  std::size_t open = 0;
  std::size_t length = 0;
};
[[nodiscard]] bool handed_by_length(const TextSource& src, std::string_view read, StringExtent& extent);

// Walks the members of the T at the cursor, an object or an array, calling
// read(field) with the cursor at each member's value: `field` is its number
// in T's field table, by key or alias or by position, or kFields for an
// unknown key or an element past the fields. read consumes the value. A
// known key given twice is refused, as T's reader refuses it.
template <class T, class Read>
[[nodiscard]] Decoded<void> walk_members(TextSource& src, Read&& read) {
  using F = Fields<T>;
  auto kind = src.peek();
  if (!kind) return tl::unexpected(std::move(kind.error()));
  if (*kind == JsonKind::Object) {
    if (auto ok = src.begin_object(); !ok) return ok;
    std::bitset<F::kFields> seen;
    while (true) {
      auto key = src.next_key();
      if (!key) return tl::unexpected(std::move(key.error()));
      if (!*key) return {};
      const std::size_t field = F::lookup(**key);
      if (field < F::kFields) {
        if (seen[field]) return src.fail(core::encoding::messages::duplicate_field(F::kKeys[field]));
        seen[field] = true;
      }
      if (auto ok = read(field); !ok) return ok;
    }
  }
  if (*kind == JsonKind::Array) {
    if (auto ok = src.begin_array(); !ok) return ok;
    for (std::size_t position = 0;; ++position) {
      auto more = src.next_element();
      if (!more) return tl::unexpected(std::move(more.error()));
      if (!*more) break;
      if (auto ok = read(std::min(position, F::kFields)); !ok) return ok;
    }
    return src.end_array();
  }
  return tl::unexpected(src.invalid_type(F::expecting()));
}

}  // namespace corvane::store_oskel::record_text

#pragma once

// Reading parts of a stored record's JSON text without decoding the braid,
// for the record probe (record_probe.hpp) and what a change reads of a
// record (record_terms.hpp): members found by the braid reader's rules,
// and strings compared or handed out as the reader decodes them, from a
// counting source whose scratch is bounded.

#include <algorithm>
#include <bitset>
#include <cstddef>
#include <string_view>

#include "corvane-core/encoding/api.hpp"
#include "corvane-core/encoding/messages.hpp"
#include "corvane-core/memory/allowance.hpp"
#include "corvane-core/memory/heap_size.hpp"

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

// Whether the string at the cursor reads as `want`. A counting source hands
// out a string that decodes past its scratch as its length over bytes of
// the text: only one of `want`'s length can be equal, and that one is
// decoded to be compared.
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

// Calls use(text) with the string at the cursor as the reader decodes it,
// the text valid during the call only. A string a counting source hands
// out by its length only is decoded again on its own, into a scratch of
// its text's length taken from `scratch` first and given back after the
// call. False, with `use` not called, when that take is refused.
template <class Use>
[[nodiscard]] Decoded<bool> with_text(TextSource& src, core::memory::Allowance& scratch, Use&& use) {
  auto s = src.read_str("a string");
  if (!s) return tl::unexpected(std::move(s.error()));
  StringExtent extent;
  if (!handed_by_length(src, *s, extent)) {
    use(*s);
    return true;
  }
  // A reading source reserves its scratch at the string's text length.
  const std::size_t held = core::memory::heap::exact_text(extent.length);
  if (!scratch.take(held)) return false;
  {
    TextSource whole(src.text().substr(extent.open, extent.length));
    auto decoded = whole.read_str("a string");
    if (!decoded) {
      scratch.give_back(held);
      return tl::unexpected(std::move(decoded.error()));
    }
    use(*decoded);
  }
  scratch.give_back(held);
  return true;
}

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

#pragma once

// Debug text derived from a record's field table, for records whose debug
// text is regular:
//
//   Name { key: value, key: value }
//
// with the record's name and its fields' keys in declaration order. A value
// shows as:
// - its debug() text, when the type has one;
// - a shared text (a type with view()): its text quoted by text::debug_quote;
// - a text: quoted by text::debug_quote; a float: messages::float_text;
//   an integer in decimal; a flag as true or false;
// - an optional value: Some(value) or None; a list: [value, value];
// - anything else: what its operator<< writes.
// Include it only in the source that prints.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "corvane-core/encoding/messages.hpp"
#include "corvane-core/encoding/record.hpp"
#include "corvane-core/text/debug_quote.hpp"

namespace corvane::core::encoding {

template <class M>
void debug_value(std::ostream& os, const M& v);

namespace debug_detail {
template <class M>
inline constexpr bool kIsVector = false;
template <class M>
inline constexpr bool kIsVector<std::vector<M>> = true;
}  // namespace debug_detail

template <class M>
void debug_value(std::ostream& os, const M& v) {
  if constexpr (requires { v.debug(); }) {
    os << v.debug();
  } else if constexpr (requires { v.view(); }) {
    os << text::debug_quote(v.view());
  } else if constexpr (std::is_same_v<M, std::string>) {
    os << text::debug_quote(v);
  } else if constexpr (std::is_same_v<M, bool>) {
    os << (v ? "true" : "false");
  } else if constexpr (std::is_same_v<M, double>) {
    os << messages::float_text(v);
  } else if constexpr (std::is_integral_v<M>) {
    os << std::to_string(v);
  } else if constexpr (is_optional_v<M>) {
    if (v) {
      os << "Some(";
      debug_value(os, *v);
      os << ')';
    } else {
      os << "None";
    }
  } else if constexpr (debug_detail::kIsVector<M>) {
    os << '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) os << ", ";
      debug_value(os, v[i]);
    }
    os << ']';
  } else {
    os << v;
  }
}

// Writes the debug text of record `v`.
template <RecordType T>
std::ostream& debug_record(std::ostream& os, const T& v) {
  os << Record<T>::name << " {";
  bool first = true;
  RecordCodec<T>::for_each_field([&](const auto& f) {
    os << (first ? " " : ", ") << f.key << ": ";
    first = false;
    debug_value(os, v.*f.member);
  });
  return os << " }";
}

}  // namespace corvane::core::encoding

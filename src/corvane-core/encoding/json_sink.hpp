#pragma once

// The writer seam. A codec writes its JSON shape once, to a sink:
//
//   template <class S> static void write(S& sink, const T& v);
//
// (or one overload for each sink, where the codec is compiled in a source
// file). There are two sinks with the same calls, and no virtual dispatch:
// - JsonTextWriter: JSON text, members in the order they are written;
// - JsonValueBuilder: an in-memory JSON value, whose objects sort their keys.
// The calls are null, boolean, unsigned_int, signed_int, floating, string,
// value (a free-form JSON value), begin_object / member(key, first) /
// end_object and begin_array / element(first) / end_array.
//
// WritesJson derives a codec's two JSON entry points from its write():
// write_text for the text writer and to_value for the value, which may draw
// on a memory allowance as it grows.

#include <type_traits>

#include "corvane-core/encoding/json_text_writer.hpp"
#include "corvane-core/encoding/json_value.hpp"
#include "corvane-core/encoding/json_value_builder.hpp"

namespace corvane::core::encoding {

template <class S>
concept JsonSink = std::is_same_v<S, JsonTextWriter> || std::is_same_v<S, JsonValueBuilder>;

// Writes `v` with codec C. A codec that still has only the two entry points
// (write_text and to_value) is written through them.
template <class C, JsonSink S, class T>
void write_json(S& sink, const T& v) {
  if constexpr (requires { C::write(sink, v); }) {
    C::write(sink, v);
  } else if constexpr (std::is_same_v<S, JsonTextWriter>) {
    C::write_text(sink, v);
  } else {
    sink.value(C::to_value(v));
  }
}

// The entry points of codec C, whose write() writes a T. to_value is a
// template so that the value type need only be complete where it is called.
template <class C, class T>
struct WritesJson {
  static void write_text(JsonTextWriter& w, const T& v) { C::write(w, v); }

  template <class... U>
  static JsonValue<U...> to_value(const T& v) {
    JsonValue<U...> out;
    JsonValueBuilder b(out);
    C::write(b, v);
    return out;
  }
  // The same, taking what the value holds from `allowance` as it grows
  // (JsonValueBuilder); when a take is refused the value is incomplete and
  // allowance.refused() says so.
  template <class... U>
  static JsonValue<U...> to_value(const T& v, memory::Allowance& allowance) {
    JsonValue<U...> out;
    JsonValueBuilder b(out, allowance);
    C::write(b, v);
    return out;
  }
};

}  // namespace corvane::core::encoding

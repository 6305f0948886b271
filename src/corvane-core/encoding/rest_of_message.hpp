#pragma once

// The bytes of a compact message from where the reader stands to its end,
// kept as they are. A message whose last value carries no marks of its own
// shape, so that only a reader who knows that shape can take it apart,
// declares that value as RestOfMessage where it is read: the message reads,
// and the value's bytes wait for whoever knows how to read them.
//
// It takes every byte left (none is an empty value, not an error), so it
// stands last in what is read; a field after it finds the message at its end.
// It is for reading only: it has no JSON shape and is never written.

#include <cstdint>
#include <vector>

#include "corvane-core/encoding/codec.hpp"

namespace corvane::core::encoding {

struct RestOfMessage {
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const RestOfMessage&, const RestOfMessage&) = default;
};

template <>
struct Codec<RestOfMessage> {
  static Decoded<RestOfMessage> decode(compact::Reader& r) {
    RestOfMessage out;
    out.bytes.reserve(r.remaining());
    // Each byte is there, so u8() cannot fail.
    while (r.remaining() != 0) out.bytes.push_back(*r.u8());
    return out;
  }
};

}  // namespace corvane::core::encoding

#pragma once

#include <string>

#include "corvane-core/encoding/enum.hpp"
#include "corvane-core/encoding/record.hpp"
#include "corvane-core/encoding/text_source.hpp"

namespace corvane::core::activities {

// Reads the fields of a struct variant with the record codec of `V`, whose
// Record carries the expecting text "struct variant Enum::Variant".
//
// The three sources differ in what they say about a body that is neither an
// object nor (where allowed) an array: JSON text names the variant ("struct
// variant Enum::Variant"); a JSON value or a buffered value says only
// "struct variant". encoding::read_struct_variant uses the short text for
// every source, so the text reader is told apart here.
template <encoding::RecordType V>
[[nodiscard]] encoding::Decoded<V> read_variant_fields(encoding::JsonSource& src) {
  using Codec = encoding::RecordCodec<V>;
  const bool from_text = dynamic_cast<const encoding::TextSource*>(&src) != nullptr;
  return Codec::read_as(src, src.struct_variant_accepts_array(),
                        from_text ? Codec::expecting() : std::string("struct variant"));
}

}  // namespace corvane::core::activities

/*
 * Flattens a result into a list of its braids and holds the explicit instantiation of its codec
 * that the header declares extern.
 */
#include "corvane-compression/compression_result.hpp"

#include "corvane-core/encoding/variant_codec.hpp"

namespace corvane::compression {

// The pointers refer into this result, so they dangle once it is destroyed or its value is
// replaced.
std::vector<const core::braid::Braid*> CompressionResult::braids() const {
  std::vector<const core::braid::Braid*> out;
  if (const auto* single = std::get_if<Single>(&value)) {
    out.push_back(&single->braid);
  } else if (const auto* multiple = std::get_if<Multiple>(&value)) {
    for (const auto& b : multiple->braids) out.push_back(&b);
    if (multiple->summary) out.push_back(&*multiple->summary);
  }
  return out;
}

}  // namespace corvane::compression

template struct corvane::core::encoding::VariantCodec<corvane::compression::CompressionResult>;

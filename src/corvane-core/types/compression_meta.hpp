#pragma once

#include <cstdint>
#include <vector>

#include <tl/expected.hpp>

#include "corvane-core/encoding/record.hpp"
#include "corvane-core/error/corvane_error.hpp"
#include "corvane-core/types/braid_id.hpp"

namespace corvane::core::types {

// The compression facts of a summary braid: how many vertices and branches
// it compresses, the compression ratio, and the braids it stands for. Every
// field is required in both JSON forms.
//
// A ratio that is not finite would be written as JSON null and could never be
// read back, so make() refuses it; build records that will be stored or sent
// through make(). The readers of JSON values and of the compact shape refuse
// it too (JSON text cannot hold one).
struct CompressionMeta {
  std::uint64_t vertex_count = 0;
  std::uint64_t branch_count = 0;
  double ratio = 0.0;
  std::vector<BraidId> summarizes;

  // The record, or a validation error when `ratio` is NaN or infinite.
  [[nodiscard]] static tl::expected<CompressionMeta, error::CorvaneError> make(std::uint64_t vertex_count,
                                                                               std::uint64_t branch_count,
                                                                               double ratio,
                                                                               std::vector<BraidId> summarizes);

  friend bool operator==(const CompressionMeta&, const CompressionMeta&) = default;
};

// The ratio's codec: a float that reads only when finite.
struct FiniteRatioCodec : encoding::WritesJson<FiniteRatioCodec, double> {
  using C = encoding::Codec<double>;
  template <encoding::JsonSink S>
  static void write(S& s, double v) {
    C::write(s, v);
  }
  static encoding::Decoded<double> read(encoding::JsonSource& src);
  static std::size_t size(double v) { return C::size(v); }
  static void encode(encoding::compact::Writer& w, double v) { C::encode(w, v); }
  static encoding::Decoded<double> decode(encoding::compact::Reader& r);
};

}  // namespace corvane::core::types

template <>
struct corvane::core::encoding::Record<corvane::core::types::CompressionMeta> {
  using T = corvane::core::types::CompressionMeta;
  static constexpr std::string_view name = "CompressionMeta";
  static constexpr auto fields =
      std::make_tuple(field("vertex_count", &T::vertex_count), field("branch_count", &T::branch_count),
                      field<corvane::core::types::FiniteRatioCodec>("ratio", &T::ratio), field("summarizes", &T::summarizes));
};

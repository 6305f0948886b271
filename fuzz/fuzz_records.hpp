#pragma once

// The types both fuzz targets read: the shapes of the encoding tests, and one
// record with a free-form JSON map (whose compact shape holds JSON texts) and
// a list of untagged values.

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane-core/encoding/api.hpp"
#include "fixtures.hpp"

namespace corvane::fuzz {

struct Extras {
  core::encoding::JsonMap params;
  std::vector<core::encoding::testing::Target> targets;
  double ratio = 0;
  std::vector<std::int16_t> small;
  friend bool operator==(const Extras&, const Extras&) = default;
};

// Stops the run with a finding when an invariant fails.
inline void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace corvane::fuzz

namespace corvane::core::encoding {
template <>
struct Record<fuzz::Extras> {
  static constexpr std::string_view name = "Extras";
  static constexpr auto fields = std::make_tuple(field<JsonTextMapCodec>("params", &fuzz::Extras::params),
                                                 field("targets", &fuzz::Extras::targets),
                                                 field("ratio", &fuzz::Extras::ratio).with_default(),
                                                 field("small", &fuzz::Extras::small));
};
}  // namespace corvane::core::encoding

#pragma once

#include <cstdint>
#include <string>

#include "corvane-core/encoding/record.hpp"
#include "corvane-core/types/content_hash.hpp"
#include "corvane-core/types/timestamp.hpp"

namespace corvane::core::types {

// Where a braid is anchored in the ledger service: the chain (tholk), the
// anchoring entry's hash and position, when, and whether the anchor has been
// verified. Every field is required in both JSON forms.
struct DunmereAnchor {
  std::string tholk_id;
  ContentHash entry_hash;
  std::uint64_t index = 0;
  Timestamp anchored_at;
  bool verified = false;

  friend bool operator==(const DunmereAnchor&, const DunmereAnchor&) = default;
};

}  // namespace corvane::core::types

template <>
struct corvane::core::encoding::Record<corvane::core::types::DunmereAnchor> {
  using T = corvane::core::types::DunmereAnchor;
  static constexpr std::string_view name = "DunmereAnchor";
  static constexpr auto fields =
      std::make_tuple(field("tholk_id", &T::tholk_id), field("entry_hash", &T::entry_hash),
                      field("index", &T::index), field("anchored_at", &T::anchored_at),
                      field("verified", &T::verified));
};

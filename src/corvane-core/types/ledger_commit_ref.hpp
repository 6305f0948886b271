#pragma once

#include <cstdint>

#include "corvane-core/encoding/record.hpp"
#include "corvane-core/types/content_hash.hpp"
#include "corvane-core/types/shared_text.hpp"
#include "corvane-core/types/shared_text_fields.hpp"

namespace corvane::core::types {

// A reference to an entry in the ledger's chain (a tholk): the chain, the
// entry's hash and its position. Every field is required in both JSON forms.
struct LedgerCommitRef {
  SharedText tholk_id;
  ContentHash entry_hash;
  std::uint64_t index = 0;

  friend bool operator==(const LedgerCommitRef&, const LedgerCommitRef&) = default;
};

}  // namespace corvane::core::types

template <>
struct corvane::core::encoding::Record<corvane::core::types::LedgerCommitRef> {
  using T = corvane::core::types::LedgerCommitRef;
  static constexpr std::string_view name = "LedgerCommitRef";
  static constexpr auto fields =
      std::make_tuple(field<corvane::core::types::SharedTextField>("tholk_id", &T::tholk_id),
                      field("entry_hash", &T::entry_hash), field("index", &T::index));
};

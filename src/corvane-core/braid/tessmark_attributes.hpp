#pragma once

#include <optional>
#include <string>
#include <vector>

#include "corvane-core/encoding/record.hpp"
#include "corvane-core/types/compression_meta.hpp"
#include "corvane-core/types/ledger_commit_ref.hpp"
#include "corvane-core/types/shared_list.hpp"
#include "corvane-core/types/shared_text.hpp"
#include "corvane-core/types/shared_text_fields.hpp"
#include "corvane-core/witness/witness.hpp"

namespace corvane::core::braid {

// A braid's family attributes (carried under "tsmk"): which family service
// (ambrel) made it, from which gate and niche, which recorded session and
// ledger commit it refers to, a certificate, the compression facts of a
// summary braid and further witnesses.
//
// JSON: no field is required in the object form (an empty object is the
// default: everything absent, no witnesses). "session_ref" is also read
// under "morvish_session" and "ledger_commit" under "dunmere_commit"; both
// keys together are a duplicate. In the array form only `source_gate` and
// `witnesses` may be left out; the other optionals need their element (which
// may be null).
//
// The texts and the witnesses are shared: the braids of one recording,
// made from what its call gives once, hold them once between them.
struct TessmarkAttributes {
  std::optional<types::SharedText> source_ambrel;
  std::optional<types::SharedText> source_gate;
  std::optional<types::SharedText> niche;
  std::optional<types::SharedText> session_ref;
  std::optional<types::LedgerCommitRef> ledger_commit;
  std::optional<std::string> certificate;
  std::optional<types::CompressionMeta> compression;
  types::SharedList<witness::Witness> witnesses;

  friend bool operator==(const TessmarkAttributes&, const TessmarkAttributes&) = default;
};

}  // namespace corvane::core::braid

// Its first home; the name stays usable there.
namespace corvane::core::types {
using braid::TessmarkAttributes;
}  // namespace corvane::core::types

template <>
struct corvane::core::encoding::Record<corvane::core::braid::TessmarkAttributes> {
  using T = corvane::core::braid::TessmarkAttributes;
  using OptionalText = corvane::core::types::OptionalSharedTextField;
  static constexpr std::string_view name = "TessmarkAttributes";
  static constexpr auto fields = std::make_tuple(
      field<OptionalText>("source_ambrel", &T::source_ambrel),
      field<OptionalText>("source_gate", &T::source_gate).with_default(), field<OptionalText>("niche", &T::niche),
      field<OptionalText>("session_ref", &T::session_ref).with_alias("morvish_session"),
      field("ledger_commit", &T::ledger_commit).with_alias("dunmere_commit"), field("certificate", &T::certificate),
      field("compression", &T::compression), field("witnesses", &T::witnesses).with_default());
};

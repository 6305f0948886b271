#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-core/activities/activity.hpp"
#include "corvane-core/agents/did.hpp"
#include "corvane-core/braid/braid_metadata.hpp"
#include "corvane-core/braid/braid_type.hpp"
#include "corvane-core/braid/context.hpp"
#include "corvane-core/braid/tessmark_attributes.hpp"
#include "corvane-core/encoding/record.hpp"
#include "corvane-core/entities/entity_reference.hpp"
#include "corvane-core/types/braid_id.hpp"
#include "corvane-core/types/content_hash.hpp"
#include "corvane-core/types/dunmere_anchor.hpp"
#include "corvane-core/types/shared_text.hpp"
#include "corvane-core/types/timestamp.hpp"
#include "corvane-core/witness/witness.hpp"

namespace corvane::core::braid {

class BraidBuilder;

// The provenance record: which content (hash, MIME type, size), which
// activity generated it, whom it is attributed to, what it derives from and
// is an alternate of, when it was generated and possibly invalidated, free
// metadata, the family attributes, a witness and, once anchored, where the
// ledger holds it.
//
// A plain value whose sixteen members keep this order in every serialised
// form. Identifiers, hashes, the MIME type and agent identifiers are shared
// immutable texts, so copies share them; everything else is copied.
//
// Invariants of every braid the builder makes (a braid read back from JSON
// keeps whatever it was given; nothing is re-derived on reading):
//   1. id is "urn:braid:" followed by data_hash's text;
//   2. witness is the given one or the unsigned placeholder;
//   3. context is the given one or the default context of the environment;
//   4. dunmere_anchor is absent.
//
// There is deliberately no equality: two braids with equal members are two
// values.
struct Braid {
  BraidContext context;                                           // "@context"
  types::BraidId id{std::string()};                               // "@id"
  BraidType braid_type;                                           // "@type"
  types::ContentHash data_hash;                                   // form not checked
  types::SharedText mime_type;
  std::uint64_t size = 0;                                         // bytes
  std::optional<activities::Activity> was_generated_by;
  std::vector<entities::EntityReference> was_derived_from;        // in the order given
  agents::Did was_attributed_to;                                  // form not checked
  types::Timestamp generated_at_time;
  std::optional<types::Timestamp> invalidated_at_time;
  std::vector<entities::EntityReference> alternate_of;            // in the order given
  types::BraidMetadata metadata;
  types::TessmarkAttributes tsmk;                                 // family attributes
  ::corvane::core::witness::Witness witness;
  std::optional<types::DunmereAnchor> dunmere_anchor;

  // The one way new braids are made.
  [[nodiscard]] static BraidBuilder builder();

  // SHA-256 over id, `extra` and data_hash, concatenated without separators
  // or lengths: the preimage anchored in the ledger for this braid.
  [[nodiscard]] types::ContentHash compute_anchor_preimage(std::span<const std::uint8_t> extra) const;
  [[nodiscard]] types::ContentHash compute_anchor_preimage(std::string_view extra) const;

  // SHA-256 over id, data_hash, mime_type, size (8 bytes little-endian),
  // was_attributed_to and generated_at_time (8 bytes little-endian),
  // concatenated without separators: what a signer signs.
  [[nodiscard]] types::ContentHash compute_signing_hash() const;

  // Whether the witness is a signature: kind exactly "signature" and
  // evidence not empty.
  [[nodiscard]] bool is_signed() const noexcept;
};

// Diagnostic text: Braid { context: …, id: …, … } with every member in order.
std::ostream& operator<<(std::ostream& os, const Braid& b);

}  // namespace corvane::core::braid

// The JSON-LD form: an object of the sixteen members under the keys below
// (the witness also read as "signature"), or an array of the sixteen values
// by position. Absent optional members are written as null and may be left
// out on reading, as may the two lists, "metadata" and "tsmk" (defaults);
// every other member is required. The compact form is the sixteen members in
// order.
template <>
struct corvane::core::encoding::Record<corvane::core::braid::Braid> {
  using B = corvane::core::braid::Braid;
  static constexpr std::string_view name = "Braid";
  // Positional reading: the members with defaults may be missing at the end
  // of a short array, which is why an array of 7 elements reports 8 and one
  // of 10 to 13 reports 14 when too short. was_generated_by and
  // dunmere_anchor have no default in that form (they are absent only in
  // the object form).
  static constexpr auto fields = std::make_tuple(
      field("@context", &B::context), field("@id", &B::id), field("@type", &B::braid_type),
      field("data_hash", &B::data_hash),
      field<corvane::core::types::SharedTextCodec<corvane::core::types::SharedText>>("mime_type", &B::mime_type),
      field("size", &B::size), field("was_generated_by", &B::was_generated_by),
      field("was_derived_from", &B::was_derived_from).with_default(),
      field("was_attributed_to", &B::was_attributed_to), field("generated_at_time", &B::generated_at_time),
      field("invalidated_at_time", &B::invalidated_at_time).with_default(),
      field("alternate_of", &B::alternate_of).with_default(), field("metadata", &B::metadata).with_default(),
      field("tsmk", &B::tsmk).with_default(), field("witness", &B::witness).with_alias("signature"),
      field("dunmere_anchor", &B::dunmere_anchor));
};

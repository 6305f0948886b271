/*
 * Pairs a level with a field list that only AnonymizedPublic uses, and presents that pair to the
 * encoding layer as a tagged variant. Because the class stores a Kind and a payload side by side
 * instead of a std::variant, the Variant specialisation supplies its own hooks: index and payload
 * take a level apart, make_unit and make put one together. The numeric value of Kind is the shared
 * key, so kNames, the alternatives and the debug table in the source file all follow its order.
 */
#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-core/encoding/variant.hpp"

namespace corvane::core::privacy {

// The fields of the AnonymizedPublic level.
struct AnonymizedPublicFields {
  // Equality compares this element by element, so order and repeats count.
  std::vector<std::string> anonymized_fields;
  friend bool operator==(const AnonymizedPublicFields&, const AnonymizedPublicFields&) = default;
};

// Who may see a braid. In JSON the levels are written in lower case with
// underscores; AnonymizedPublic carries the names of the anonymised fields.
class PrivacyLevel {
 public:
  // The values double as variant indexes. The four levels without fields must stay at 0 to 3,
  // because units<4>() covers exactly those positions.
  enum class Kind : std::uint8_t { Public, Authenticated, Private, Encrypted, AnonymizedPublic };

  static constexpr std::array<std::string_view, 5> kNames = {"public", "authenticated", "private", "encrypted",
                                                             "anonymized_public"};

  // Implicit, so a plain Kind can be passed where a level is expected. Kind::AnonymizedPublic is
  // accepted too and gives that level with an empty list.
  PrivacyLevel(Kind kind = Kind::Public) : kind_(kind) {}  // NOLINT(google-explicit-constructor)
  [[nodiscard]] static PrivacyLevel anonymized_public(std::vector<std::string> fields) {
    // This factory is the one public way to put names in the list, which is what keeps the list
    // empty for the other levels.
    PrivacyLevel l(Kind::AnonymizedPublic);
    l.anonymized_.anonymized_fields = std::move(fields);
    return l;
  }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The anonymised fields; empty for every other level.
  [[nodiscard]] const std::vector<std::string>& anonymized_fields() const noexcept {
    return anonymized_.anonymized_fields;
  }
  // Hands out the whole payload record for Variant::payload. The reference points into this level
  // and is valid only as long as the level lives.
  [[nodiscard]] const AnonymizedPublicFields& anonymized() const noexcept { return anonymized_; }

  // Compares the kind and the list; for the four levels without fields both lists are empty, so
  // the kind decides.
  friend bool operator==(const PrivacyLevel&, const PrivacyLevel&) = default;

 private:
  Kind kind_;
  AnonymizedPublicFields anonymized_;  // held only by AnonymizedPublic
};

// Public, …, AnonymizedPublic { anonymized_fields: [...] }
std::ostream& operator<<(std::ostream& os, const PrivacyLevel& level);

}  // namespace corvane::core::privacy

template <>
struct corvane::core::encoding::Record<corvane::core::privacy::AnonymizedPublicFields> {
  using F = corvane::core::privacy::AnonymizedPublicFields;
  static constexpr std::string_view name = "AnonymizedPublic";
  static constexpr std::string_view expecting = "struct variant PrivacyLevel::AnonymizedPublic";
  static constexpr auto fields = std::make_tuple(field("anonymized_fields", &F::anonymized_fields));
};

// Ties the number of names to the last enumerator: AnonymizedPublic is 4, so 4 + 1 = 5 names are
// required. If a Kind is added after it, this check has to name the new last one.
static_assert(corvane::core::privacy::PrivacyLevel::kNames.size() ==
              static_cast<std::size_t>(corvane::core::privacy::PrivacyLevel::Kind::AnonymizedPublic) + 1);

// Externally tagged: "public" … "encrypted", {"anonymized_public":{
// "anonymized_fields":[…]}}; compact: the index, then the list for
// AnonymizedPublic.
template <>
struct corvane::core::encoding::Variant<corvane::core::privacy::PrivacyLevel> {
  using T = corvane::core::privacy::PrivacyLevel;
  static constexpr std::string_view name = "PrivacyLevel";
  static constexpr auto& names = T::kNames;
  // units<4>() fills indexes 0 to 3 and the payload record takes index 4, matching
  // Kind::AnonymizedPublic.
  static constexpr auto alternatives =
      std::tuple_cat(units<4>(), std::make_tuple(fields<corvane::core::privacy::AnonymizedPublicFields>()));
  static std::size_t index(const T& v) { return static_cast<std::size_t>(v.kind()); }
  // Expects an index from 0 to 3; the cast itself checks nothing. Index 4 carries a payload and is
  // built by make.
  static T make_unit(std::size_t index) { return T(static_cast<T::Kind>(index)); }
  static const corvane::core::privacy::AnonymizedPublicFields& payload(const T& v) { return v.anonymized(); }
  // Takes the decoded record as an rvalue so that the list is moved into the level and not copied.
  static T make(corvane::core::privacy::AnonymizedPublicFields&& f) {
    return T::anonymized_public(std::move(f.anonymized_fields));
  }
};
extern template struct corvane::core::encoding::VariantCodec<corvane::core::privacy::PrivacyLevel>;

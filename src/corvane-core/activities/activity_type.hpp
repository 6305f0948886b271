#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "corvane-core/encoding/variant.hpp"

namespace corvane::core::activities {

// What kind of activity an activity was: one of 38 named types, or a custom
// type named by a URI text (taken unchanged, possibly empty). The kind's
// position is the variant index of the compact shape.
class ActivityType {
 public:
  enum class Kind : std::uint8_t {
    Creation,
    Import,
    Extraction,
    Generation,
    Transformation,
    Derivation,
    Aggregation,
    Filtering,
    Merge,
    Split,
    Analysis,
    Computation,
    Simulation,
    MachineLearning,
    Inference,
    Experiment,
    Observation,
    Measurement,
    Validation,
    Editing,
    Review,
    Approval,
    Publication,
    SessionStart,
    SessionCommit,
    SessionRollback,
    SliceCheckout,
    SliceReturn,
    CertificateMint,
    CertificateTransfer,
    CertificateLoan,
    CertificateReturn,
    KeyExchange,
    TrustEstablishment,
    GateEnrollment,
    CrossGateAttestation,
    MeshJoin,
    MeshLeave,
    Custom,
  };

  // Variant names in declaration order, as written in JSON.
  static constexpr std::array<std::string_view, 39> kNames = {
      "Creation",           "Import",         "Extraction",      "Generation",      "Transformation",
      "Derivation",         "Aggregation",    "Filtering",       "Merge",           "Split",
      "Analysis",           "Computation",    "Simulation",      "MachineLearning", "Inference",
      "Experiment",         "Observation",    "Measurement",     "Validation",      "Editing",
      "Review",             "Approval",       "Publication",     "SessionStart",    "SessionCommit",
      "SessionRollback",    "SliceCheckout",  "SliceReturn",     "CertificateMint", "CertificateTransfer",
      "CertificateLoan",    "CertificateReturn", "KeyExchange",  "TrustEstablishment", "GateEnrollment",
      "CrossGateAttestation", "MeshJoin",     "MeshLeave",       "Custom"};

  // The fields of the Custom variant.
  struct CustomType {
    std::string type_uri;
    friend bool operator==(const CustomType&, const CustomType&) = default;
  };

  // A named type; Kind::Custom made this way carries the empty URI.
  ActivityType(Kind kind = Kind::Creation) : kind_(kind) {}  // NOLINT(google-explicit-constructor)
  [[nodiscard]] static ActivityType custom(std::string type_uri) {
    ActivityType t(Kind::Custom);
    t.custom_.type_uri = std::move(type_uri);
    return t;
  }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] bool is_custom() const noexcept { return kind_ == Kind::Custom; }
  // The custom type's URI; empty for a named type.
  [[nodiscard]] const std::string& type_uri() const noexcept { return custom_.type_uri; }
  // The fields of the Custom variant (an empty URI for a named type).
  [[nodiscard]] const CustomType& custom_fields() const noexcept { return custom_; }
  // The variant name ("Creation", …, "Custom").
  [[nodiscard]] std::string_view variant_name() const noexcept { return kNames[static_cast<std::size_t>(kind_)]; }

  // The name of a named type; a custom type shows its URI alone, so a custom
  // type whose URI is a variant name displays like that variant.
  [[nodiscard]] std::string display() const;
  // The name; a custom type as Custom { type_uri: "…" } with the URI escaped.
  [[nodiscard]] std::string debug() const;

  friend bool operator==(const ActivityType& a, const ActivityType& b) noexcept {
    return a.kind_ == b.kind_ && a.custom_ == b.custom_;
  }

 private:
  Kind kind_;
  CustomType custom_;  // held only by Kind::Custom
};

// Writes the display text.
std::ostream& operator<<(std::ostream& os, const ActivityType& type);

}  // namespace corvane::core::activities

template <>
struct std::hash<corvane::core::activities::ActivityType> {
  std::size_t operator()(const corvane::core::activities::ActivityType& t) const noexcept {
    const std::size_t k = static_cast<std::size_t>(t.kind());
    return t.is_custom() ? (std::hash<std::string>{}(t.type_uri()) * 31u) ^ k : k;
  }
};

static_assert(corvane::core::activities::ActivityType::kNames.size() ==
              static_cast<std::size_t>(corvane::core::activities::ActivityType::Kind::Custom) + 1);

template <>
struct corvane::core::encoding::Record<corvane::core::activities::ActivityType::CustomType> {
  using C = corvane::core::activities::ActivityType::CustomType;
  static constexpr std::string_view name = "Custom";
  static constexpr std::string_view expecting = "struct variant ActivityType::Custom";
  static constexpr auto fields = std::make_tuple(field("type_uri", &C::type_uri));
};

// Externally tagged: the named types as strings, a custom type as
// {"Custom":{"type_uri":"…"}}; in the compact shape the variant index, then
// the URI for Custom.
template <>
struct corvane::core::encoding::Variant<corvane::core::activities::ActivityType> {
  using T = corvane::core::activities::ActivityType;
  static constexpr std::string_view name = "ActivityType";
  static constexpr auto& names = T::kNames;
  static constexpr auto alternatives = std::tuple_cat(units<38>(), std::make_tuple(fields<T::CustomType>()));
  static std::size_t index(const T& v) { return static_cast<std::size_t>(v.kind()); }
  static T make_unit(std::size_t index) { return T(static_cast<T::Kind>(index)); }
  static const T::CustomType& payload(const T& v) { return v.custom_fields(); }
  static T make(T::CustomType&& c) { return T::custom(std::move(c.type_uri)); }
};
extern template struct corvane::core::encoding::VariantCodec<corvane::core::activities::ActivityType>;

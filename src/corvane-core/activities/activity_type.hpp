#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "corvane-core/encoding/enum.hpp"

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

  // A named type; Kind::Custom made this way carries the empty URI.
  ActivityType(Kind kind = Kind::Creation) : kind_(kind) {}  // NOLINT(google-explicit-constructor)
  [[nodiscard]] static ActivityType custom(std::string type_uri) {
    ActivityType t(Kind::Custom);
    t.type_uri_ = std::move(type_uri);
    return t;
  }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] bool is_custom() const noexcept { return kind_ == Kind::Custom; }
  // The custom type's URI; empty for a named type.
  [[nodiscard]] const std::string& type_uri() const noexcept { return type_uri_; }
  // The variant name ("Creation", …, "Custom").
  [[nodiscard]] std::string_view variant_name() const noexcept { return kNames[static_cast<std::size_t>(kind_)]; }

  // The name of a named type; a custom type shows its URI alone, so a custom
  // type whose URI is a variant name displays like that variant.
  [[nodiscard]] std::string display() const;
  // The name; a custom type as Custom { type_uri: "…" } with the URI escaped.
  [[nodiscard]] std::string debug() const;

  friend bool operator==(const ActivityType& a, const ActivityType& b) noexcept {
    return a.kind_ == b.kind_ && a.type_uri_ == b.type_uri_;
  }

 private:
  Kind kind_;
  std::string type_uri_;  // held only by Kind::Custom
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

// Externally tagged: the named types as strings, a custom type as
// {"Custom":{"type_uri":"…"}}; in the compact shape the variant index, then
// the URI for Custom.
template <>
struct corvane::core::encoding::Codec<corvane::core::activities::ActivityType> {
  using ActivityType = corvane::core::activities::ActivityType;
  static void write_text(JsonTextWriter& w, const ActivityType& v);
  static nlohmann::json to_value(const ActivityType& v);
  static Decoded<ActivityType> read(JsonSource& src);
  static std::size_t size(const ActivityType& v);
  static void encode(compact::Writer& w, const ActivityType& v);
  static Decoded<ActivityType> decode(compact::Reader& r);
};

#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-core/encoding/enum.hpp"

namespace corvane::core::privacy {

// Who may see a braid. In JSON the levels are written in lower case with
// underscores; AnonymizedPublic carries the names of the anonymised fields.
class PrivacyLevel {
 public:
  enum class Kind : std::uint8_t { Public, Authenticated, Private, Encrypted, AnonymizedPublic };

  static constexpr std::array<std::string_view, 5> kNames = {"public", "authenticated", "private", "encrypted",
                                                             "anonymized_public"};

  PrivacyLevel(Kind kind = Kind::Public) : kind_(kind) {}  // NOLINT(google-explicit-constructor)
  [[nodiscard]] static PrivacyLevel anonymized_public(std::vector<std::string> fields) {
    PrivacyLevel l(Kind::AnonymizedPublic);
    l.anonymized_fields_ = std::move(fields);
    return l;
  }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The anonymised fields; empty for every other level.
  [[nodiscard]] const std::vector<std::string>& anonymized_fields() const noexcept { return anonymized_fields_; }

  friend bool operator==(const PrivacyLevel&, const PrivacyLevel&) = default;

 private:
  Kind kind_;
  std::vector<std::string> anonymized_fields_;  // held only by AnonymizedPublic
};

// Public, …, AnonymizedPublic { anonymized_fields: [...] }
std::ostream& operator<<(std::ostream& os, const PrivacyLevel& level);

// The fields of the AnonymizedPublic level.
struct AnonymizedPublicFields {
  std::vector<std::string> anonymized_fields;
};

}  // namespace corvane::core::privacy

template <>
struct corvane::core::encoding::Record<corvane::core::privacy::AnonymizedPublicFields> {
  using F = corvane::core::privacy::AnonymizedPublicFields;
  static constexpr std::string_view name = "AnonymizedPublic";
  static constexpr std::string_view expecting = "struct variant PrivacyLevel::AnonymizedPublic";
  static constexpr auto fields = std::make_tuple(field("anonymized_fields", &F::anonymized_fields));
};

template <>
struct corvane::core::encoding::Codec<corvane::core::privacy::PrivacyLevel> {
  using PrivacyLevel = corvane::core::privacy::PrivacyLevel;
  static void write_text(JsonTextWriter& w, const PrivacyLevel& v);
  static nlohmann::json to_value(const PrivacyLevel& v);
  static Decoded<PrivacyLevel> read(JsonSource& src);
  static std::size_t size(const PrivacyLevel& v);
  static void encode(compact::Writer& w, const PrivacyLevel& v);
  static Decoded<PrivacyLevel> decode(compact::Reader& r);
};

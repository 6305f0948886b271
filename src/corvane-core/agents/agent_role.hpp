#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "corvane-core/encoding/variant.hpp"

namespace corvane::core::agents {

// The part an agent played: eleven named roles, or a custom role carrying a
// name. The kind's position is the variant index of the compact shape.
class AgentRole {
 public:
  enum class Kind : std::uint8_t {
    Creator,
    Contributor,
    Publisher,
    Validator,
    DataProvider,
    ComputeProvider,
    StorageProvider,
    Orchestrator,
    Curator,
    Transformer,
    Owner,
    Custom,
  };

  // Variant names in declaration order, as written in JSON.
  static constexpr std::array<std::string_view, 12> kNames = {
      "Creator",      "Contributor", "Publisher",   "Validator",   "DataProvider", "ComputeProvider",
      "StorageProvider", "Orchestrator", "Curator", "Transformer", "Owner",        "Custom"};

  // A named role; Kind::Custom made this way carries the empty name.
  AgentRole(Kind kind = Kind::Creator) : kind_(kind) {}  // NOLINT(google-explicit-constructor)
  [[nodiscard]] static AgentRole custom(std::string name) {
    AgentRole r(Kind::Custom);
    r.custom_name_ = std::move(name);
    return r;
  }

  static AgentRole creator() { return Kind::Creator; }
  static AgentRole contributor() { return Kind::Contributor; }
  static AgentRole publisher() { return Kind::Publisher; }
  static AgentRole validator() { return Kind::Validator; }
  static AgentRole data_provider() { return Kind::DataProvider; }
  static AgentRole compute_provider() { return Kind::ComputeProvider; }
  static AgentRole storage_provider() { return Kind::StorageProvider; }
  static AgentRole orchestrator() { return Kind::Orchestrator; }
  static AgentRole curator() { return Kind::Curator; }
  static AgentRole transformer() { return Kind::Transformer; }
  static AgentRole owner() { return Kind::Owner; }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] bool is_custom() const noexcept { return kind_ == Kind::Custom; }
  // The custom role's name; empty for a named role.
  [[nodiscard]] const std::string& custom_name() const noexcept { return custom_name_; }
  // The variant name ("Creator", …, "Custom").
  [[nodiscard]] std::string_view variant_name() const noexcept { return kNames[static_cast<std::size_t>(kind_)]; }

  // The variant name of a named role; a custom role shows its name alone.
  [[nodiscard]] std::string display() const;
  // The variant name; a custom role as Custom("name") with the name quoted by
  // text::debug_quote.
  [[nodiscard]] std::string debug() const;

  friend bool operator==(const AgentRole& a, const AgentRole& b) noexcept {
    return a.kind_ == b.kind_ && a.custom_name_ == b.custom_name_;
  }

 private:
  Kind kind_;
  std::string custom_name_;  // held only by Kind::Custom
};

// Writes the display text.
std::ostream& operator<<(std::ostream& os, const AgentRole& role);

}  // namespace corvane::core::agents

template <>
struct std::hash<corvane::core::agents::AgentRole> {
  std::size_t operator()(const corvane::core::agents::AgentRole& r) const noexcept {
    const std::size_t k = static_cast<std::size_t>(r.kind());
    return r.is_custom() ? (std::hash<std::string>{}(r.custom_name()) * 31u) ^ k : k;
  }
};

static_assert(corvane::core::agents::AgentRole::kNames.size() ==
              static_cast<std::size_t>(corvane::core::agents::AgentRole::Kind::Custom) + 1);

// Externally tagged: "Creator" … "Owner" as strings, {"Custom":"name"};
// in the compact shape the variant index, then the name for Custom.
template <>
struct corvane::core::encoding::Variant<corvane::core::agents::AgentRole> {
  using T = corvane::core::agents::AgentRole;
  static constexpr std::string_view name = "AgentRole";
  static constexpr auto& names = T::kNames;
  static constexpr auto alternatives = std::tuple_cat(units<11>(), std::make_tuple(newtype<std::string>()));
  static std::size_t index(const T& v) { return static_cast<std::size_t>(v.kind()); }
  static T make_unit(std::size_t index) { return T(static_cast<T::Kind>(index)); }
  static const std::string& payload(const T& v) { return v.custom_name(); }
  static T make(std::string&& custom_name) { return T::custom(std::move(custom_name)); }
};
extern template struct corvane::core::encoding::VariantCodec<corvane::core::agents::AgentRole>;

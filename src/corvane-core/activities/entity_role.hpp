#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "corvane-core/encoding/variant.hpp"

namespace corvane::core::activities {

// The part an entity played in the activity that used it: six named roles,
// or a custom role carrying a name taken unchanged (a custom role named
// "Input" is not the role Input). The kind's position is the variant index of
// the compact shape.
class EntityRole {
 public:
  enum class Kind : std::uint8_t {
    Input,
    Template,
    Configuration,
    Reference,
    Training,
    Validation,
    Custom,
  };

  // Variant names in declaration order, as written in JSON.
  static constexpr std::array<std::string_view, 7> kNames = {"Input",    "Template",   "Configuration", "Reference",
                                                             "Training", "Validation", "Custom"};

  // A named role; Kind::Custom made this way carries the empty name.
  EntityRole(Kind kind = Kind::Input) : kind_(kind) {}  // NOLINT(google-explicit-constructor)
  [[nodiscard]] static EntityRole custom(std::string name) {
    EntityRole r(Kind::Custom);
    r.custom_name_ = std::move(name);
    return r;
  }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] bool is_custom() const noexcept { return kind_ == Kind::Custom; }
  // The custom role's name; empty for a named role.
  [[nodiscard]] const std::string& custom_name() const noexcept { return custom_name_; }
  // The variant name ("Input", …, "Custom").
  [[nodiscard]] std::string_view variant_name() const noexcept { return kNames[static_cast<std::size_t>(kind_)]; }

  // The variant name; a custom role as Custom("name") with the name escaped.
  [[nodiscard]] std::string debug() const;

  friend bool operator==(const EntityRole& a, const EntityRole& b) noexcept {
    return a.kind_ == b.kind_ && a.custom_name_ == b.custom_name_;
  }

 private:
  Kind kind_;
  std::string custom_name_;  // held only by Kind::Custom
};

// Writes the debug text.
std::ostream& operator<<(std::ostream& os, const EntityRole& role);

}  // namespace corvane::core::activities

static_assert(corvane::core::activities::EntityRole::kNames.size() ==
              static_cast<std::size_t>(corvane::core::activities::EntityRole::Kind::Custom) + 1);

// Externally tagged: the named roles as strings, {"Custom":"name"}; in the
// compact shape the variant index, then the name for Custom.
template <>
struct corvane::core::encoding::Variant<corvane::core::activities::EntityRole> {
  using T = corvane::core::activities::EntityRole;
  static constexpr std::string_view name = "EntityRole";
  static constexpr auto& names = T::kNames;
  static constexpr auto alternatives = std::tuple_cat(units<6>(), std::make_tuple(newtype<std::string>()));
  static std::size_t index(const T& v) { return static_cast<std::size_t>(v.kind()); }
  static T make_unit(std::size_t index) { return T(static_cast<T::Kind>(index)); }
  static const std::string& payload(const T& v) { return v.custom_name(); }
  static T make(std::string&& custom_name) { return T::custom(std::move(custom_name)); }
};
extern template struct corvane::core::encoding::VariantCodec<corvane::core::activities::EntityRole>;

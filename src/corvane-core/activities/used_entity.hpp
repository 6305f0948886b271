#pragma once

#include <optional>
#include <ostream>

#include "corvane-core/activities/entity_role.hpp"
#include "corvane-core/activities/usage_extent.hpp"
#include "corvane-core/encoding/record.hpp"
#include "corvane-core/entities/entity_reference.hpp"
#include "corvane-core/types/timestamp.hpp"

namespace corvane::core::activities {

// An entity an activity used: which one, in which role, and optionally when
// and how much of it. Recorded and carried unchanged; nothing interprets the
// role or the extent.
struct UsedEntity {
  entities::EntityReference entity;
  EntityRole role;
  std::optional<types::Timestamp> time;
  std::optional<UsageExtent> extent;

  // The same record with its role replaced.
  [[nodiscard]] UsedEntity with_role(EntityRole new_role) && {
    role = std::move(new_role);
    return std::move(*this);
  }

  friend bool operator==(const UsedEntity&, const UsedEntity&) = default;
};

// UsedEntity { entity: …, role: …, time: Some(…)/None, extent: Some(…)/None }
std::ostream& operator<<(std::ostream& os, const UsedEntity& u);

}  // namespace corvane::core::activities

// "entity" and "role" are required; "time" and "extent" fall back to absent,
// also when an array ends before them.
template <>
struct corvane::core::encoding::Record<corvane::core::activities::UsedEntity> {
  using U = corvane::core::activities::UsedEntity;
  static constexpr std::string_view name = "UsedEntity";
  static constexpr auto fields = std::make_tuple(field("entity", &U::entity), field("role", &U::role),
                                                 field("time", &U::time).with_default(),
                                                 field("extent", &U::extent).with_default());
};

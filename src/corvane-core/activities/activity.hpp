#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "corvane-core/activities/activity_id.hpp"
#include "corvane-core/activities/activity_metadata.hpp"
#include "corvane-core/activities/activity_tessmark.hpp"
#include "corvane-core/activities/activity_type.hpp"
#include "corvane-core/activities/used_entity.hpp"
#include "corvane-core/agents/agent_association.hpp"
#include "corvane-core/encoding/record.hpp"
#include "corvane-core/types/timestamp.hpp"

namespace corvane::core::activities {

class ActivityBuilder;

// Something that was done at a time, of a given kind, using entities and
// carried out by associated agents. A plain value: every field is public
// and may be changed after building (callers set the times and the compute
// units this way). Nothing ties the end time to the start time.
struct Activity {
  ActivityId id;                                            // "@id"
  ActivityType activity_type;                               // "@type"
  std::vector<UsedEntity> used;                             // in the order added
  std::vector<agents::AgentAssociation> was_associated_with;  // in the order added
  types::Timestamp started_at_time;
  std::optional<types::Timestamp> ended_at_time;  // absent when no end was recorded
  ActivityMetadata metadata;
  ActivityTessmark tsmk;  // family attributes

  // A builder for a new activity of the given type, started now.
  [[nodiscard]] static ActivityBuilder builder(ActivityType type);

  friend bool operator==(const Activity&, const Activity&) = default;
};

// Activity { id: …, activity_type: …, used: […], was_associated_with: […],
// started_at_time: …, ended_at_time: …, metadata: …, tsmk: … }
std::ostream& operator<<(std::ostream& os, const Activity& a);

// Makes new activities. Every setter consumes the builder and hands it back,
// so calls chain on a temporary (or on std::move(builder)); build() ends it.
//
//   Activity a = Activity::builder(ActivityType::Kind::Analysis)
//                    .uses(input)
//                    .associated_with(agent)
//                    .build();
//
// The times and the family attributes are public: a caller may set them
// directly before building; they are carried into the activity unchanged.
class ActivityBuilder {
 public:
  // Type as given, no entities or agents, started now (the system clock, 0
  // before the epoch), no end, default metadata and family attributes.
  explicit ActivityBuilder(ActivityType type);

  // Appends an entity to "used".
  [[nodiscard]] ActivityBuilder uses(UsedEntity entity) &&;
  // Appends an agent to "was_associated_with".
  [[nodiscard]] ActivityBuilder associated_with(agents::AgentAssociation association) &&;
  // Replaces the whole metadata.
  [[nodiscard]] ActivityBuilder metadata(ActivityMetadata metadata) &&;
  // Sets the family attributes' session reference; the others stay as they were.
  [[nodiscard]] ActivityBuilder session_ref(std::string session) &&;

  // The activity, with a fresh "urn:activity:uuid:" identifier.
  [[nodiscard]] Activity build() &&;

  types::Timestamp started_at_time;
  std::optional<types::Timestamp> ended_at_time;
  ActivityTessmark tsmk;

 private:
  ActivityType activity_type_;
  std::vector<UsedEntity> used_;
  std::vector<agents::AgentAssociation> was_associated_with_;
  ActivityMetadata metadata_;
};

}  // namespace corvane::core::activities

// "@id", "@type" and "started_at_time" are required; every other field falls
// back to empty or default, also when an array ends before it.
template <>
struct corvane::core::encoding::Record<corvane::core::activities::Activity> {
  using A = corvane::core::activities::Activity;
  static constexpr std::string_view name = "Activity";
  static constexpr auto fields = std::make_tuple(
      field("@id", &A::id), field("@type", &A::activity_type), field("used", &A::used).with_default(),
      field("was_associated_with", &A::was_associated_with).with_default(),
      field("started_at_time", &A::started_at_time), field("ended_at_time", &A::ended_at_time).with_default(),
      field("metadata", &A::metadata).with_default(), field("tsmk", &A::tsmk).with_default());
  // A read always fills "@id" or fails, so it starts from an empty shared
  // identifier instead of drawing a fresh one that would be overwritten.
  // Every other member starts from its own default.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
  static A blank() {
    static const corvane::core::activities::ActivityId empty{std::string()};
    return A{.id = empty};
  }
#pragma GCC diagnostic pop
};

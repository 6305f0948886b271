/*
 * Gathers the parts of an activity in a builder and prints finished activities. Each setter moves
 * its argument in and returns the builder moved into a new object, so a chain must go on from the
 * returned one. build() moves the parts out and leaves the builder spent.
 */
#include "corvane-core/activities/activity.hpp"

namespace corvane::core::activities {

ActivityBuilder Activity::builder(ActivityType type) { return ActivityBuilder(std::move(type)); }

// The start is the moment the builder is made, not the moment build() runs.
ActivityBuilder::ActivityBuilder(ActivityType type)
    : started_at_time(types::current_timestamp_nanos()), activity_type_(std::move(type)) {}

ActivityBuilder ActivityBuilder::uses(UsedEntity entity) && {
  used_.push_back(std::move(entity));
  // *this is an lvalue even here; without std::move the return would copy the builder and its
  // lists.
  return std::move(*this);
}

ActivityBuilder ActivityBuilder::associated_with(agents::AgentAssociation association) && {
  was_associated_with_.push_back(std::move(association));
  return std::move(*this);
}

ActivityBuilder ActivityBuilder::metadata(ActivityMetadata metadata) && {
  metadata_ = std::move(metadata);
  return std::move(*this);
}

ActivityBuilder ActivityBuilder::session_ref(std::string session) && {
  tsmk.session_ref = std::move(session);
  return std::move(*this);
}

Activity ActivityBuilder::build() && {
  // Values match Activity's members by position, so a reordering there must be repeated here.
  return Activity{ActivityId(),          std::move(activity_type_), std::move(used_),
                  std::move(was_associated_with_), started_at_time, ended_at_time,
                  std::move(metadata_),  std::move(tsmk)};
}

std::ostream& operator<<(std::ostream& os, const Activity& a) {
  os << "Activity { id: " << a.id.debug() << ", activity_type: " << a.activity_type.debug() << ", used: [";
  for (std::size_t i = 0; i < a.used.size(); ++i) os << (i ? ", " : "") << a.used[i];
  os << "], was_associated_with: [";
  for (std::size_t i = 0; i < a.was_associated_with.size(); ++i) os << (i ? ", " : "") << a.was_associated_with[i];
  os << "], started_at_time: " << a.started_at_time.nanos << ", ended_at_time: ";
  if (a.ended_at_time) {
    os << "Some(" << a.ended_at_time->nanos << ")";
  } else {
    os << "None";
  }
  return os << ", metadata: " << a.metadata << ", tsmk: " << a.tsmk << " }";
}

}  // namespace corvane::core::activities

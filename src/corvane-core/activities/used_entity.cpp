#include "corvane-core/activities/used_entity.hpp"

namespace corvane::core::activities {

std::ostream& operator<<(std::ostream& os, const UsedEntity& u) {
  os << "UsedEntity { entity: " << u.entity << ", role: " << u.role << ", time: ";
  if (u.time) {
    os << "Some(" << u.time->nanos << ")";
  } else {
    os << "None";
  }
  os << ", extent: ";
  if (u.extent) {
    os << "Some(" << *u.extent << ")";
  } else {
    os << "None";
  }
  return os << " }";
}

}  // namespace corvane::core::activities

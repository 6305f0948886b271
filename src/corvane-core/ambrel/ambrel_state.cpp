/*
 * Turns a life cycle state into the lower-case word that error and health texts show.
 */
#include "corvane-core/ambrel/ambrel_state.hpp"

namespace corvane::core::ambrel {

std::string_view to_string(AmbrelState state) {
  switch (state) {
    case AmbrelState::Created: return "created";
    case AmbrelState::Starting: return "starting";
    case AmbrelState::Running: return "running";
    case AmbrelState::Stopping: return "stopping";
    case AmbrelState::Stopped: return "stopped";
    // Shares the return after the switch, so a value outside the enumerators also reads "failed".
    case AmbrelState::Failed: break;
  }
  return "failed";
}

std::ostream& operator<<(std::ostream& os, AmbrelState state) { return os << to_string(state); }

}  // namespace corvane::core::ambrel

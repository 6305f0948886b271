#include "corvane-core/agents/did.hpp"

namespace corvane::core::agents {

std::ostream& operator<<(std::ostream& os, const Did& did) { return os << did.str(); }

}  // namespace corvane::core::agents

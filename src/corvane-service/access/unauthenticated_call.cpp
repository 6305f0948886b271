/*
 * Asks a gate in enforced mode about a caller holding nothing but its origin, and passes on the
 * refusal's text. The gate is static, built at the first enforced call and shared by later ones;
 * permissive mode returns before reaching it.
 */
#include "corvane-service/access/unauthenticated_call.hpp"

namespace corvane::service::access {

std::optional<std::string> unauthenticated_refusal(gate::EnforcementMode mode, std::string_view method,
                                                   gate::ConnectionOrigin origin) {
  if (mode == gate::EnforcementMode::Permissive) return std::nullopt;
  // Without a token every enforced gate answers alike.
  static const gate::MethodGate without_tokens(gate::EnforcementMode::Enforced);
  gate::CallerContext caller;
  caller.origin = origin;
  auto checked = without_tokens.check(method, caller);
  if (checked) return std::nullopt;
  return std::move(checked.error().message);
}

}  // namespace corvane::service::access

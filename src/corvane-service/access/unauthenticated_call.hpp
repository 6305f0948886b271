#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "corvane-service/gate/method_gate.hpp"

namespace corvane::service::access {

// The gate's answer to a call that carries no credentials (every typed RPC
// call) of the JSON-RPC method `method`: none when it may run, else the
// gate's refusal text. Enforced, only public methods run; permissive, every
// call runs and none is warned about one by one (the front end says once,
// when it starts, that its calls are unauthenticated).
[[nodiscard]] std::optional<std::string> unauthenticated_refusal(gate::EnforcementMode mode, std::string_view method,
                                                                 gate::ConnectionOrigin origin);

}  // namespace corvane::service::access

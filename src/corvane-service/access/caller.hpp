#pragma once

#include <optional>

#include "corvane-core/agents/did.hpp"
#include "corvane-service/gate/method_gate.hpp"

namespace corvane::service::access {

// Who is calling, as proven by the credentials of the call: whether it
// carried a bearer token that the gate's validator accepts, and the DID
// that token speaks for. A front end works this out from its wire (the
// JSON-RPC params, the REST "Authorization" header) and then drops the
// credentials, so handlers never see a token. A typed RPC call carries no
// credentials: its caller is the default one, unauthenticated and without
// a DID. `origin` is where the connection came from, as its transport's
// accepting socket saw it.
struct Caller {
  bool authenticated = false;
  std::optional<core::agents::Did> did;
  gate::ConnectionOrigin origin = gate::ConnectionOrigin::Loopback;
};

}  // namespace corvane::service::access

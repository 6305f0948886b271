#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "corvane-core/agents/did.hpp"
#include "corvane-service/access/caller.hpp"

namespace corvane::service::gate {
struct CallerContext;
class MethodGate;
}  // namespace corvane::service::gate

namespace corvane::service::access {

// The reserved params members that carry the caller's credentials. Read
// only from an object params value and only when the member is a string
// (the empty string counts as present).
inline constexpr std::string_view kBearerTokenMember = "_bearer_token";
inline constexpr std::string_view kCallerDidMember = "_caller_did";

// A caller context with the bearer token of "_bearer_token", no peer
// credentials and the origin Loopback.
[[nodiscard]] gate::CallerContext caller_context_from_params(const nlohmann::json& params);

// "_caller_did" as sent, unchecked. Whether it counts is decided with the
// token (authenticated_caller).
[[nodiscard]] std::optional<core::agents::Did> caller_did_from_params(const nlohmann::json& params);

// The caller as far as its credentials prove it: authenticated when
// "_bearer_token" is a token the gate's validator accepts; its DID is the
// one the token file names for that token, never a bare claim. A
// "_caller_did" naming another DID than the token's leaves the caller
// without a DID.
[[nodiscard]] Caller caller_from_params(const gate::MethodGate& gate, const nlohmann::json& params);

// The same for a REST request's "Authorization: Bearer <token>" header
// value (the scheme compared without letter case).
[[nodiscard]] Caller caller_from_authorization(const gate::MethodGate& gate, std::string_view authorization);

// Takes the reserved members out of an object params value, so that a
// handler never stores or echoes them.
void strip_reserved(nlohmann::json& params);

}  // namespace corvane::service::access

/*
 * Turns the credentials in a call's params or in an Authorization header value into a gate context
 * or a Caller. Both routes to a Caller end in caller_of_token, so a token gives the same result
 * whichever way it came. The params readers share string_member, which treats a wrongly typed
 * member as missing. strip_reserved deletes the members they read, so it must run after them.
 */
#include "corvane-service/access/credentials.hpp"

#include "corvane-service/gate/method_gate.hpp"

namespace corvane::service::access {
namespace {

// The pointer leads into params and copies nothing: it is good only while params lives and the
// member is unchanged.
const std::string* string_member(const nlohmann::json& params, std::string_view key) {
  if (!params.is_object()) return nullptr;
  const auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

}  // namespace

gate::CallerContext caller_context_from_params(const nlohmann::json& params) {
  gate::CallerContext ctx;
  if (const std::string* token = string_member(params, kBearerTokenMember)) ctx.bearer_token = *token;
  ctx.origin = gate::ConnectionOrigin::Loopback;
  return ctx;
}

std::optional<core::agents::Did> caller_did_from_params(const nlohmann::json& params) {
  if (const std::string* did = string_member(params, kCallerDidMember)) return core::agents::Did(*did);
  return std::nullopt;
}

namespace {

Caller caller_of_token(const gate::MethodGate& gate, std::string_view token) {
  Caller caller;
  const auto* entry = gate.tokens().match(token);
  if (entry == nullptr) return caller;
  caller.authenticated = true;
  if (entry->did) caller.did = core::agents::Did(*entry->did);
  return caller;
}

}  // namespace

Caller caller_from_params(const gate::MethodGate& gate, const nlohmann::json& params) {
  const std::string* token = string_member(params, kBearerTokenMember);
  if (token == nullptr) return {};
  Caller caller = caller_of_token(gate, *token);
  if (const std::string* claimed = string_member(params, kCallerDidMember)) {
    // A claim can take the DID away but not supply one: a token for did:a sent with a claim of
    // did:b stays authenticated, without a DID.
    if (!caller.did || caller.did->str() != *claimed) caller.did.reset();
  }
  return caller;
}

Caller caller_from_authorization(const gate::MethodGate& gate, std::string_view authorization) {
  constexpr std::string_view kScheme = "bearer ";
  // The bare scheme, 7 characters with its space, holds no token; the check also keeps the loop
  // below inside the text.
  if (authorization.size() <= kScheme.size()) return {};
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    char c = authorization[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != kScheme[i]) return {};
  }
  std::string_view token = authorization.substr(kScheme.size());
  while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
  while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
  if (token.empty()) return {};
  return caller_of_token(gate, token);
}

void strip_reserved(nlohmann::json& params) {
  if (!params.is_object()) return;
  params.erase(std::string(kBearerTokenMember));
  params.erase(std::string(kCallerDidMember));
}

}  // namespace corvane::service::access

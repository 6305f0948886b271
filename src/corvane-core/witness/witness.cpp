/*
 * Builds witnesses and prints them in a debug form. The three signature makers pass through one
 * helper and differ in the tier they hand it, the gateway one adding its context afterwards, while
 * the placeholder sets its fields by itself. Both paths stamp the current time, so two calls with
 * equal arguments can give unequal witnesses.
 */
#include "corvane-core/witness/witness.hpp"

#include "corvane-core/text/debug_quote.hpp"
#include "corvane-core/hash/base64.hpp"

namespace corvane::core::witness {
namespace {

// Leaves `context` unset; a caller that has one sets it on the result.
Witness ed25519(const agents::Did& agent, std::span<const std::uint8_t> signature, std::string tier) {
  Witness w;
  w.agent = agent;
  w.kind = "signature";
  w.evidence = hash::base64_encode(signature);
  w.witnessed_at = types::Timestamp(types::current_timestamp_nanos());
  // Must be set: the member default is "hex", which would misdescribe the Base64 text above.
  w.encoding = "base64";
  w.algorithm = "ed25519";
  w.tier = std::move(tier);
  return w;
}

// Keeps an absent value apart from a present but empty one: None against Some of a quoted empty
// text.
std::string debug_optional(const std::optional<std::string>& v) {
  return v ? "Some(" + text::debug_quote(*v) + ")" : "None";
}

}  // namespace

std::string default_witness_kind() { return "signature"; }
std::string default_witness_encoding() { return "hex"; }

Witness Witness::unsigned_placeholder() {
  Witness w;
  w.agent = agents::Did(std::string());
  w.kind = "marker";
  w.evidence.clear();
  w.witnessed_at = types::Timestamp(types::current_timestamp_nanos());
  // Replaces the "hex" default, as there is no evidence to decode; `algorithm` and `context` stay
  // unset.
  w.encoding = "none";
  w.tier = "open";
  return w;
}

Witness Witness::from_ed25519(const agents::Did& agent, std::span<const std::uint8_t> signature) {
  return ed25519(agent, signature, "local");
}

Witness Witness::from_halden_ed25519(const agents::Did& agent, std::span<const std::uint8_t> signature) {
  return ed25519(agent, signature, "halden");
}

Witness Witness::from_gateway_ed25519(const agents::Did& agent, std::span<const std::uint8_t> signature,
                                      std::string_view context) {
  Witness w = ed25519(agent, signature, "gateway");
  w.context = std::string(context);
  return w;
}

std::ostream& operator<<(std::ostream& os, const Witness& w) {
  return os << "Witness { agent: " << text::debug_quote(w.agent.view()) << ", kind: " << text::debug_quote(w.kind)
            << ", evidence: " << text::debug_quote(w.evidence) << ", witnessed_at: " << w.witnessed_at.nanos
            << ", encoding: " << text::debug_quote(w.encoding) << ", algorithm: " << debug_optional(w.algorithm)
            << ", tier: " << debug_optional(w.tier) << ", context: " << debug_optional(w.context) << " }";
}

}  // namespace corvane::core::witness

/*
 * Decides whether a caller may run a method. At start-up from_env fixes the mode through
 * choose_mode and loads the token digests; afterwards check consults both for each call without
 * changing them. A call passes if its method is public, if its token is valid, or if the mode is
 * permissive, tested in that order.
 */
#include "corvane-service/gate/method_gate.hpp"

#include <array>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "corvane-core/encoding/messages.hpp"

namespace corvane::service::gate {

std::string_view mode_name(EnforcementMode mode) noexcept {
  return mode == EnforcementMode::Enforced ? "enforced" : "permissive";
}

std::string_view origin_name(ConnectionOrigin origin) noexcept {
  switch (origin) {
    case ConnectionOrigin::Unix: return "Unix";
    case ConnectionOrigin::Loopback: return "Loopback";
    case ConnectionOrigin::Remote: return "Remote";
  }
  // Reached just for a value outside the enumeration, which is then reported as Remote.
  return "Remote";
}

bool is_loopback_address(std::string_view ip) noexcept {
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(ip), ec);
  // Text that is not a numeric address, "localhost" included, counts as non-loopback. In
  // choose_mode such a listener therefore leads to enforcement when the variable is unset.
  if (ec) return false;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return addr.to_v6().to_v4().is_loopback();
  }
  return addr.is_loopback();
}

ConnectionOrigin origin_of_peer(std::string_view peer_ip) noexcept {
  return is_loopback_address(peer_ip) ? ConnectionOrigin::Loopback : ConnectionOrigin::Remote;
}

MethodClass classify_method(std::string_view method) noexcept {
  // The five fixed names differ in length, so one comparison decides each.
  static constexpr std::array<std::string_view, 5> kPublic = {"tools.list", "identity.get", "capability.list",
                                                              "capabilities.list", "lifecycle.status"};
  for (std::string_view name : kPublic) {
    if (method.size() == name.size() && method == name) return MethodClass::Public;
  }
  // The dot is part of the prefix and case counts: "health.check" is public, "healthcheck" and
  // "Health.check" are protected. Any method later named under these prefixes becomes public
  // without a change here.
  if (method.starts_with("health.") || method.starts_with("auth.")) return MethodClass::Public;
  // Unknown names are protected too, so a new method needs a token in enforced mode until it is
  // listed as public.
  return MethodClass::Protected;
}

EnforcementMode mode_from_value(std::string_view value) {
  // Only ASCII letters can lower-case into the three words (no non-ASCII
  // code point lower-cases to e, n, f, o, r, c, d, s, t or i alone), so
  // ASCII folding decides exactly what full Unicode lower-casing would.
  std::string lower(value);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "enforced" || lower == "enforce" || lower == "strict") return EnforcementMode::Enforced;
  // Any other word gives permissive mode, including "on" or "enforced" with a blank around it, as
  // nothing is trimmed.
  return EnforcementMode::Permissive;
}

ModeChoice choose_mode(const core::identity::EnvLookup& env, std::span<const GatedListener> listeners) {
  const auto value = core::identity::lookup_utf8(env, kModeVariable);
  // A non-empty value wins over the listeners, so "permissive" holds even with a listener on a
  // public address. An empty value counts as unset.
  if (value && !value->empty()) {
    const EnforcementMode mode = mode_from_value(*value);
    return {mode, fmt::format("{} is set to \"{}\"", kModeVariable, *value)};
  }
  std::string names;
  for (const GatedListener& listener : listeners) {
    // The first non-loopback listener settles the mode and is the one named in the reason; later
    // ones are not examined.
    if (!is_loopback_address(listener.ip)) {
      return {EnforcementMode::Enforced,
              fmt::format("{} is unset and the {} listener is bound to the non-loopback address {}", kModeVariable,
                          listener.name, listener.ip)};
    }
    if (!names.empty()) names += ", ";
    // The names serve the reason text alone: two loopback listeners "http" and "rpc" appear as
    // "http, rpc".
    names += listener.name;
  }
  if (names.empty()) {
    return {EnforcementMode::Permissive, fmt::format("{} is unset and no listener is configured", kModeVariable)};
  }
  return {EnforcementMode::Permissive,
          fmt::format("{} is unset and every listener ({}) is bound to a loopback address", kModeVariable, names)};
}

MethodGate MethodGate::from_env(const core::identity::EnvLookup& env, std::span<const GatedListener> listeners) {
  const ModeChoice choice = choose_mode(env, listeners);
  spdlog::info("method gate: {} mode ({})", mode_name(choice.mode), choice.reason);
  // The set starts empty and stays so if the variable is unset or loading fails. Start-up
  // continues either way; in enforced mode protected methods are then refused to everyone.
  auto tokens = std::make_shared<TokenSet>();
  if (auto path = core::identity::lookup_utf8(env, kTokensFileVariable); path && !path->empty()) {
    auto loaded = TokenSet::load(*path);
    if (loaded) {
      *tokens = std::move(*loaded);
      spdlog::info("method gate: {} bearer token digest(s) loaded", tokens->size());
    } else {
      spdlog::error("method gate: {}; no bearer token is valid", loaded.error());
    }
  } else {
    spdlog::info("method gate: {} is unset; no bearer token is valid", kTokensFileVariable);
  }
  return MethodGate(choice.mode, std::move(tokens));
}

namespace {
std::string caller_fields(std::string_view method, const CallerContext& caller) {
  // The method name comes from the caller, so it passes through quoted_value before it enters a
  // log line.
  std::string out = "method=" + core::encoding::messages::quoted_value(method);
  if (caller.peer) {
    out += fmt::format(" caller_uid={}", caller.peer->uid);
    // The process id is optional even when the peer's user id is known.
    if (caller.peer->pid) out += fmt::format(" caller_pid={}", *caller.peer->pid);
  }
  return out;
}
}  // namespace

tl::expected<void, GateRefusal> MethodGate::check(std::string_view method, const CallerContext& caller) const {
  if (classify_method(method) == MethodClass::Public) return {};
  // A valid token passes in both modes and writes no log line here. An invalid one is treated like
  // a missing one, so permissive mode still lets the call through.
  if (caller.bearer_token && tokens_->valid(*caller.bearer_token)) return {};
  if (mode_ == EnforcementMode::Enforced) {
    spdlog::warn("method gate: REJECTED unauthenticated call to protected method {}", caller_fields(method, caller));
    // The refusal goes back as a value; it names the method but not the caller details, which stay
    // in the log.
    return tl::unexpected(GateRefusal{
        kPermissionDenied, fmt::format("permission denied: method {} requires a capability token",
                                       core::encoding::messages::quoted_value(method, "'", "'"))});
  }
  // Permissive mode logs each call that enforced mode would have refused, which shows what a
  // switch to enforcement would block.
  spdlog::warn("method gate: unauthenticated call to protected method (permissive — allowing) {}",
               caller_fields(method, caller));
  return {};
}

}  // namespace corvane::service::gate

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "corvane-core/identity/env_lookup.hpp"
#include "corvane-service/gate/token_set.hpp"

namespace corvane::service::gate {

// Whether unauthenticated calls to protected methods are refused or only
// warned about.
enum class EnforcementMode : std::uint8_t { Permissive, Enforced };

// "permissive" / "enforced".
[[nodiscard]] std::string_view mode_name(EnforcementMode mode) noexcept;

enum class MethodClass : std::uint8_t { Public, Protected };

// Where a call came from, as the accepting socket saw it.
enum class ConnectionOrigin : std::uint8_t { Unix, Loopback, Remote };

// "Unix" / "Loopback" / "Remote".
[[nodiscard]] std::string_view origin_name(ConnectionOrigin origin) noexcept;

// Whether an IP address text names this host's loopback interface
// (127.0.0.0/8, ::1, or an IPv4-mapped 127.x address). Anything that is not
// an IP address literal is not loopback.
[[nodiscard]] bool is_loopback_address(std::string_view ip) noexcept;

// Loopback or Remote, from the peer address of an accepted TCP socket.
[[nodiscard]] ConnectionOrigin origin_of_peer(std::string_view peer_ip) noexcept;

// The operating-system identity of a peer on a local socket.
struct PeerCredentials {
  std::uint32_t uid = 0;
  std::optional<std::uint32_t> pid;
  friend bool operator==(const PeerCredentials&, const PeerCredentials&) = default;
};

// What a front end knows about the caller of one call.
struct CallerContext {
  std::optional<std::string> bearer_token;
  std::optional<PeerCredentials> peer;
  ConnectionOrigin origin = ConnectionOrigin::Loopback;
};

// A refused call: the JSON-RPC error code and message to answer with.
struct GateRefusal {
  std::int64_t code = 0;
  std::string message;
  friend bool operator==(const GateRefusal&, const GateRefusal&) = default;
};

inline constexpr std::int64_t kPermissionDenied = -32001;
inline constexpr std::string_view kModeVariable = "CORVANE_AUTH_MODE";
inline constexpr std::string_view kTokensFileVariable = "CORVANE_AUTH_TOKENS_FILE";

// Public for the five describing methods and every "health." or "auth."
// name; Protected otherwise. Exact comparison, no case folding.
[[nodiscard]] MethodClass classify_method(std::string_view method) noexcept;

// The mode an explicit CORVANE_AUTH_MODE value names: "enforced", "enforce"
// or "strict" in any letter case give Enforced, every other value
// Permissive. Nothing is trimmed.
[[nodiscard]] EnforcementMode mode_from_value(std::string_view value);

// The mode chosen at start-up and why.
struct ModeChoice {
  EnforcementMode mode = EnforcementMode::Permissive;
  std::string reason;
};

// A listener the default mode takes into account: its name in the log
// ("HTTP", "typed RPC", ...) and the IP literal it binds.
struct GatedListener {
  std::string name;
  std::string ip;
};

// CORVANE_AUTH_MODE when it is set and not empty; otherwise Permissive only
// while every listener (HTTP, newline TCP, typed RPC) binds a loopback
// address, and Enforced as soon as one does not. The reason names the
// listeners it counted, or the one that is not on loopback.
[[nodiscard]] ModeChoice choose_mode(const core::identity::EnvLookup& env, std::span<const GatedListener> listeners);

// The access rule of the JSON-RPC front ends. Immutable once made; check()
// keeps no state and may run on any number of threads at once.
class MethodGate {
 public:
  MethodGate(EnforcementMode mode, std::shared_ptr<const TokenSet> tokens)
      : mode_(mode), tokens_(tokens ? std::move(tokens) : std::make_shared<const TokenSet>()) {}
  // A gate whose tokens are none: in enforced mode only public methods pass.
  explicit MethodGate(EnforcementMode mode) : MethodGate(mode, nullptr) {}

  // Reads the mode (choose_mode) and the token file named by
  // CORVANE_AUTH_TOKENS_FILE, and logs the mode chosen and why. A token file
  // that cannot be read or parsed is logged and leaves no token valid.
  [[nodiscard]] static MethodGate from_env(const core::identity::EnvLookup& env,
                                           std::span<const GatedListener> listeners);

  [[nodiscard]] EnforcementMode mode() const noexcept { return mode_; }
  [[nodiscard]] bool enforced() const noexcept { return mode_ == EnforcementMode::Enforced; }
  [[nodiscard]] const TokenSet& tokens() const noexcept { return *tokens_; }

  // Success for a public method or a valid token; otherwise refused
  // (-32001) when enforced, allowed with a warning when permissive.
  [[nodiscard]] tl::expected<void, GateRefusal> check(std::string_view method, const CallerContext& caller) const;

 private:
  EnforcementMode mode_;
  std::shared_ptr<const TokenSet> tokens_;
};

}  // namespace corvane::service::gate

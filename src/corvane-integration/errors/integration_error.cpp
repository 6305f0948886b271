/*
 * Builds the peer clients' error values, renders them as text, and reads the error member out of
 * JSON-RPC answers. The factories set the kind and the fields that belong to it and leave the rest
 * at their defaults; to_string later uses the kind to choose which fields to show. Errors from the
 * compression, store and core layers keep their own value and supply their own text.
 */
#include "corvane-integration/errors/integration_error.hpp"

#include <limits>
#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace corvane::integration::errors {

std::string IpcErrorPhase::to_string() const {
  switch (kind) {
    case Kind::Connect: return "connect";
    case Kind::Write: return "write";
    case Kind::Read: return "read";
    case Kind::InvalidJson: return "invalid_json";
    case Kind::HttpStatus: return fmt::format("http_{}", http_status);
    case Kind::NoResult: return "no_result";
    case Kind::JsonRpcError: return fmt::format("jsonrpc_{}", rpc_code);
    // Timeout shares the return after the switch, which also gives the function a result on every
    // path.
    case Kind::Timeout: break;
  }
  return "timeout";
}

// Fields of other kinds stay at their defaults. Equality compares every field, so a stray peer or
// lower value would make otherwise equal errors differ.
IntegrationError IntegrationError::ipc(IpcErrorPhase phase, std::string message) {
  IntegrationError e;
  e.kind = Kind::Ipc;
  e.phase = phase;
  e.message = std::move(message);
  return e;
}

IntegrationError IntegrationError::connection(std::string peer, std::string message) {
  IntegrationError e;
  e.kind = Kind::Connection;
  e.peer = std::move(peer);
  e.message = std::move(message);
  return e;
}

// Leaves lower empty, even for Compression, Store and Core. Such an error still displays properly,
// because to_string falls back to the message: text(Kind::Store, "x") shows as "Store error: x".
IntegrationError IntegrationError::text(Kind kind, std::string message) {
  IntegrationError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

IntegrationError IntegrationError::no_rpc_address() { return text(Kind::NoRpcAddress, {}); }

std::string IntegrationError::to_string() const {
  // The lower error's own text; a kind made through text() has its message.
  const auto inner = [this]() -> std::string {
    return std::visit(
        [this](const auto& v) -> std::string {
          // The branch has to be resolved at compile time, since std::monostate has no to_string
          // and the other call would not compile for it.
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::monostate>) {
            return message;
          } else {
            return v.to_string();
          }
        },
        lower);
  };
  // Without a default label, compilers that check enum switches can point out a newly added kind
  // that has no text here.
  switch (kind) {
    case Kind::Ipc: return fmt::format("IPC error ({}): {}", phase.to_string(), message);
    case Kind::Discovery: return "Discovery error: " + message;
    case Kind::Connection: return fmt::format("{} connection error: {}", peer, message);
    case Kind::EventProcessing: return "Event processing error: " + message;
    case Kind::Subscription: return "Subscription error: " + message;
    case Kind::Anchoring: return "Anchoring error: " + message;
    case Kind::Signing: return "Signing error: " + message;
    case Kind::Verification: return "Verification error: " + message;
    case Kind::Serialization: return "Serialization error: " + message;
    case Kind::Rpc: return "RPC error: " + message;
    case Kind::Compression: return "Compression error: " + inner();
    case Kind::Store: return "Store error: " + inner();
    case Kind::Core: return "Core error: " + inner();
    case Kind::Timeout: return "Operation timeout: " + message;
    case Kind::Configuration: return "Configuration error: " + message;
    case Kind::NotImplemented: return "Not implemented: " + message;
    case Kind::NoRpcAddress: break;
  }
  return "Ambrel has no rpc address";
}

std::ostream& operator<<(std::ostream& os, const IntegrationError& e) { return os << e.to_string(); }

std::optional<std::pair<std::int64_t, std::string>> extract_rpc_error(const nlohmann::json& answer) {
  if (!answer.is_object()) return std::nullopt;
  const auto error = answer.find("error");
  // An "error" member that is null, as some servers send on success, is not an object and counts
  // as no error.
  if (error == answer.end() || !error->is_object()) return std::nullopt;
  const auto code = error->find("code");
  if (code == error->end()) return std::nullopt;
  std::int64_t c = 0;
  // is_number_integer is also true for unsigned values, so those are excluded here and
  // range-checked below. The parser stores -32601 as signed and 5 as unsigned.
  if (code->is_number_integer() && !code->is_number_unsigned()) {
    c = code->get<std::int64_t>();
  } else if (code->is_number_unsigned()) {
    const auto u = code->get<std::uint64_t>();
    // 9223372036854775807 still passes; one more would not fit the signed result, so the answer is
    // treated as having no readable error.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    c = static_cast<std::int64_t>(u);
  } else {
    // Floating-point codes such as -32601.0 end here too, as do strings and null.
    return std::nullopt;
  }
  const auto message = error->find("message");
  // Only the code is required; an absent or non-string message still yields a result.
  std::string text = message != error->end() && message->is_string() ? message->get<std::string>() : "unknown error";
  return std::pair{c, std::move(text)};
}

}  // namespace corvane::integration::errors

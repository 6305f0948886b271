#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "corvane-compression/compression_error.hpp"
#include "corvane-core/error/corvane_error.hpp"
#include "corvane-store/store_error.hpp"

namespace corvane::integration::errors {

// Where a JSON-RPC call to a peer failed.
struct IpcErrorPhase {
  enum class Kind : std::uint8_t { Connect, Write, Read, InvalidJson, HttpStatus, NoResult, JsonRpcError, Timeout };
  Kind kind = Kind::Connect;
  std::uint16_t http_status = 0;   // HttpStatus only
  std::int64_t rpc_code = 0;       // JsonRpcError only

  // "connect", "write", "read", "invalid_json", "http_503", "no_result",
  // "jsonrpc_-32601", "timeout".
  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const IpcErrorPhase&, const IpcErrorPhase&) = default;
};

// The error of the peer clients. The errors of the compression engine, the
// store and the core records travel unchanged, as values, inside the kind
// that names them (Compression, Store, Core) and are shown through their own
// display texts.
struct IntegrationError {
  enum class Kind : std::uint8_t {
    Ipc,              // "IPC error ({phase}): {message}"
    Discovery,        // "Discovery error: {}"
    Connection,       // "{peer} connection error: {message}"
    EventProcessing,  // "Event processing error: {}"
    Subscription,     // "Subscription error: {}"
    Anchoring,        // "Anchoring error: {}"
    Signing,          // "Signing error: {}"
    Verification,     // "Verification error: {}"
    Serialization,    // "Serialization error: {}"
    Rpc,              // "RPC error: {}"
    Compression,      // "Compression error: {}"
    Store,            // "Store error: {}"
    Core,             // "Core error: {}"
    Timeout,          // "Operation timeout: {}"
    Configuration,    // "Configuration error: {}"
    NotImplemented,   // "Not implemented: {}"
    NoRpcAddress,     // "Ambrel has no rpc address"
  };

  using Lower = std::variant<std::monostate, compression::CompressionError, store::StoreError,
                             ::corvane::core::error::CorvaneError>;

  Kind kind = Kind::Rpc;
  std::string message;          // the text of the kinds that carry one
  std::string peer;             // Connection only
  IpcErrorPhase phase{};        // Ipc only
  Lower lower;                  // Compression, Store and Core: the lower error

  IntegrationError() = default;
  // Wrapping a lower error keeps it unchanged.
  IntegrationError(compression::CompressionError e) : kind(Kind::Compression), lower(std::move(e)) {}  // NOLINT
  IntegrationError(store::StoreError e) : kind(Kind::Store), lower(std::move(e)) {}                    // NOLINT
  IntegrationError(::corvane::core::error::CorvaneError e) : kind(Kind::Core), lower(std::move(e)) {}  // NOLINT

  [[nodiscard]] static IntegrationError ipc(IpcErrorPhase phase, std::string message);
  [[nodiscard]] static IntegrationError connection(std::string peer, std::string message);
  // A kind that carries a text.
  [[nodiscard]] static IntegrationError text(Kind kind, std::string message);
  [[nodiscard]] static IntegrationError compression(compression::CompressionError e) { return {std::move(e)}; }
  [[nodiscard]] static IntegrationError from_store(store::StoreError e) { return {std::move(e)}; }
  [[nodiscard]] static IntegrationError from_core(::corvane::core::error::CorvaneError e) { return {std::move(e)}; }
  [[nodiscard]] static IntegrationError no_rpc_address();

  // The carried lower error, or null.
  [[nodiscard]] const compression::CompressionError* compression_error() const noexcept {
    return std::get_if<compression::CompressionError>(&lower);
  }
  [[nodiscard]] const store::StoreError* store_error() const noexcept { return std::get_if<store::StoreError>(&lower); }
  [[nodiscard]] const ::corvane::core::error::CorvaneError* core_error() const noexcept {
    return std::get_if<::corvane::core::error::CorvaneError>(&lower);
  }

  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const IntegrationError&, const IntegrationError&) = default;
};

std::ostream& operator<<(std::ostream& os, const IntegrationError& e);

// The code and message of a JSON-RPC answer's "error" member. Nothing when
// the answer is not an object, has no "error", or the error's "code" is not a
// JSON integer in the signed 64-bit range; the message is "unknown error"
// when "message" is not a string.
[[nodiscard]] std::optional<std::pair<std::int64_t, std::string>> extract_rpc_error(const nlohmann::json& answer);

}  // namespace corvane::integration::errors

#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>

#include "corvane-core/encoding/decode_error.hpp"

namespace corvane::core::error {

// The error of the core library: one kind per failure of the data model and
// the operations built on it, each with one fixed display text.
class CorvaneError {
 public:
  enum class Kind : std::uint8_t {
    BraidNotFound,                // "braid not found: {}"
    InvalidBraid,                 // "invalid braid: {}"
    SignatureVerificationFailed,  // "signature verification failed: {}"
    BraidAlreadyExists,           // "braid already exists: {}"
    Validation,                   // "validation error: {}"
    MissingField,                 // "missing required field: {}"
    InvalidContentHash,           // "invalid content hash: {}"
    Storage,                      // "storage error: {}"
    StorageConnection,            // "storage connection failed: {}"
    Query,                        // "query error: {}"
    QueryTimeout,                 // "query timeout after {duration}"
    QueryDepthExceeded,           // "query depth exceeded: {depth} > {max}"
    Attribution,                  // "attribution error: {}"
    CircularDependency,           // "circular dependency detected: {}"
    Compression,                  // "compression error: {}"
    SessionNotFound,              // "session not found: {}"
    SessionEvents,                // "session events error: {}"
    Anchoring,                    // "anchoring error: {}"
    Signing,                      // "signing error: {}"
    Compute,                      // "compute error: {}"
    Discovery,                    // "discovery error: {}"
    CapabilityProvider,           // "capability provider error ({capability}): {message}"
    Configuration,                // "configuration error: {}"
    InvalidConfiguration,         // "invalid configuration: {setting} = {value}"
    AmbrelNotRunning,             // "ambrel not running, current state: {}"
    AmbrelAlreadyRunning,         // "ambrel already running"
    Startup,                      // "startup failed: {}"
    Shutdown,                     // "shutdown failed: {}"
    Json,                         // "json error: {json error}"
    Internal,                     // "internal error: {}"
    NotImplemented,               // "not implemented: {}"
    Io,                           // "io error: {os message}"
  };

  // A kind that carries one text (every kind but the ones with their own
  // factory below).
  CorvaneError(Kind kind, std::string detail);

  static CorvaneError validation(std::string detail) { return {Kind::Validation, std::move(detail)}; }
  static CorvaneError query_timeout(std::chrono::nanoseconds after);
  static CorvaneError query_depth_exceeded(std::uint32_t depth, std::uint32_t max);
  static CorvaneError capability_provider(std::string capability, std::string message);
  static CorvaneError invalid_configuration(std::string setting, std::string value);
  static CorvaneError ambrel_already_running();
  static CorvaneError json(encoding::DecodeError error);
  static CorvaneError io(std::error_code code);
  static CorvaneError io(std::string message);

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The text carried (the first of two), empty for kinds without one.
  [[nodiscard]] const std::string& detail() const noexcept;
  [[nodiscard]] std::string to_string() const;

  CorvaneError(const CorvaneError& other);
  CorvaneError(CorvaneError&&) noexcept;
  CorvaneError& operator=(const CorvaneError& other);
  CorvaneError& operator=(CorvaneError&&) noexcept;
  ~CorvaneError();

  friend bool operator==(const CorvaneError& a, const CorvaneError& b);

 private:
  // What a kind carries, held behind one pointer so that every result that
  // may hold an error stays small (see docs/design/errors.md).
  struct Payload;

  explicit CorvaneError(Kind kind);
  Payload& payload();

  Kind kind_;
  std::unique_ptr<Payload> payload_;
};

std::ostream& operator<<(std::ostream& os, const CorvaneError& e);

// A length of time in the largest of s, ms, µs and ns in which it is at least
// 1, with the fraction it needs and no trailing zeros: 30s, 1.5s, 250ms, 800ns.
[[nodiscard]] std::string format_duration(std::chrono::nanoseconds d);

}  // namespace corvane::core::error

/*
 * Builds, copies, compares and prints the library's error value, a kind plus an optional heap
 * payload. The public constructor and the factories fill the payload fields that their kind uses,
 * and to_string() later joins the kind's fixed phrase with those same fields. A missing payload
 * reads as one with default fields throughout, so a kind without data needs no allocation. A new
 * kind with its own data has to be handled in the phrase table, in the one-text check and in
 * to_string().
 */
#include "corvane-core/error/corvane_error.hpp"

#include <cassert>

#include <fmt/format.h>

namespace corvane::core::error {

namespace {

// Gives the text in front of the carried data. Each phrase ends exactly where to_string() goes on,
// hence the trailing spaces and the open bracket of CapabilityProvider.
std::string_view phrase(CorvaneError::Kind kind) {
  using K = CorvaneError::Kind;
  switch (kind) {
    case K::BraidNotFound: return "braid not found: ";
    case K::InvalidBraid: return "invalid braid: ";
    case K::SignatureVerificationFailed: return "signature verification failed: ";
    case K::BraidAlreadyExists: return "braid already exists: ";
    case K::Validation: return "validation error: ";
    case K::MissingField: return "missing required field: ";
    case K::InvalidContentHash: return "invalid content hash: ";
    case K::Storage: return "storage error: ";
    case K::StorageConnection: return "storage connection failed: ";
    case K::Query: return "query error: ";
    case K::QueryTimeout: return "query timeout after ";
    case K::QueryDepthExceeded: return "query depth exceeded: ";
    case K::Attribution: return "attribution error: ";
    case K::CircularDependency: return "circular dependency detected: ";
    case K::Compression: return "compression error: ";
    case K::SessionNotFound: return "session not found: ";
    case K::SessionEvents: return "session events error: ";
    case K::Anchoring: return "anchoring error: ";
    case K::Signing: return "signing error: ";
    case K::Compute: return "compute error: ";
    case K::Discovery: return "discovery error: ";
    case K::CapabilityProvider: return "capability provider error (";
    case K::Configuration: return "configuration error: ";
    case K::InvalidConfiguration: return "invalid configuration: ";
    case K::AmbrelNotRunning: return "ambrel not running, current state: ";
    case K::AmbrelAlreadyRunning: return "ambrel already running";
    case K::Startup: return "startup failed: ";
    case K::Shutdown: return "shutdown failed: ";
    case K::Json: return "json error: ";
    case K::Internal: return "internal error: ";
    case K::NotImplemented: return "not implemented: ";
    case K::Io: return "io error: ";
  }
  return "";
}

// Used only inside an assert, which disappears when NDEBUG is defined, hence maybe_unused. New
// kinds count as carrying one text until they are listed here.
[[maybe_unused]] bool carries_one_text(CorvaneError::Kind kind) {
  using K = CorvaneError::Kind;
  switch (kind) {
    case K::QueryTimeout:
    case K::QueryDepthExceeded:
    case K::CapabilityProvider:
    case K::InvalidConfiguration:
    case K::AmbrelAlreadyRunning:
    case K::Json:
      return false;
    default:
      return true;
  }
}

}  // namespace

// One layout serves all kinds, and fields a kind does not use keep their defaults. That matters
// because equality compares every field.
struct CorvaneError::Payload {
  std::string text;
  std::string second;
  std::uint32_t depth = 0;
  std::uint32_t max = 0;
  std::chrono::nanoseconds duration{0};
  std::optional<encoding::DecodeError> json;
  friend bool operator==(const Payload&, const Payload&) = default;
};

// Two words are just enough for the kind and the pointer, so further data belongs in Payload.
static_assert(sizeof(CorvaneError) <= 2 * sizeof(void*), "a failure value stays a couple of words");

CorvaneError::CorvaneError(Kind kind) : kind_(kind) {}

// Allocates a payload even when the text is empty; equality still treats that like no payload at
// all.
CorvaneError::CorvaneError(Kind kind, std::string detail) : kind_(kind) {
  assert(carries_one_text(kind) && "this kind has its own factory");
  payload().text = std::move(detail);
}

// Copies the payload itself, not the pointer, so the two errors share nothing and either can
// change or die alone.
CorvaneError::CorvaneError(const CorvaneError& other)
    : kind_(other.kind_), payload_(other.payload_ ? std::make_unique<Payload>(*other.payload_) : nullptr) {}

CorvaneError& CorvaneError::operator=(const CorvaneError& other) {
  if (this != &other) {
    kind_ = other.kind_;
    payload_ = other.payload_ ? std::make_unique<Payload>(*other.payload_) : nullptr;
  }
  return *this;
}

// The moves and the destructor are defaulted here, not in the header, because unique_ptr needs the
// complete Payload type to delete it. A moved-from error keeps its kind but loses its payload, so
// its detail() is empty.
CorvaneError::CorvaneError(CorvaneError&&) noexcept = default;
CorvaneError& CorvaneError::operator=(CorvaneError&&) noexcept = default;
CorvaneError::~CorvaneError() = default;

// Creates the payload on first use, so a factory can set several fields through repeated calls
// that all reach the same object.
CorvaneError::Payload& CorvaneError::payload() {
  if (!payload_) payload_ = std::make_unique<Payload>();
  return *payload_;
}

// The reference points into the payload when there is one, so it must not be used after this error
// is destroyed or assigned to.
const std::string& CorvaneError::detail() const noexcept {
  static const std::string kNone;
  return payload_ ? payload_->text : kNone;
}

bool operator==(const CorvaneError& a, const CorvaneError& b) {
  if (a.kind_ != b.kind_) return false;
  // Stands in for a missing payload, so a null one equals an allocated one whose fields are all at
  // their defaults.
  static const CorvaneError::Payload kEmpty;
  return (a.payload_ ? *a.payload_ : kEmpty) == (b.payload_ ? *b.payload_ : kEmpty);
}

CorvaneError CorvaneError::query_timeout(std::chrono::nanoseconds after) {
  CorvaneError e(Kind::QueryTimeout);
  e.payload().duration = after;
  return e;
}

CorvaneError CorvaneError::query_depth_exceeded(std::uint32_t depth, std::uint32_t max) {
  CorvaneError e(Kind::QueryDepthExceeded);
  e.payload().depth = depth;
  e.payload().max = max;
  return e;
}

CorvaneError CorvaneError::capability_provider(std::string capability, std::string message) {
  CorvaneError e(Kind::CapabilityProvider);
  e.payload().text = std::move(capability);
  e.payload().second = std::move(message);
  return e;
}

CorvaneError CorvaneError::invalid_configuration(std::string setting, std::string value) {
  CorvaneError e(Kind::InvalidConfiguration);
  e.payload().text = std::move(setting);
  e.payload().second = std::move(value);
  return e;
}

CorvaneError CorvaneError::ambrel_already_running() { return CorvaneError(Kind::AmbrelAlreadyRunning); }

CorvaneError CorvaneError::json(encoding::DecodeError error) {
  CorvaneError e(Kind::Json);
  // The text has to be taken before the next line moves the error away. It serves detail() and
  // to_string(), while the stored error takes part in equality.
  e.payload().text = error.to_string();
  e.payload().json = std::move(error);
  return e;
}

// Keeps only the message; the numeric code and its category are dropped.
CorvaneError CorvaneError::io(std::error_code code) { return io(code.message()); }
CorvaneError CorvaneError::io(std::string message) { return CorvaneError(Kind::Io, std::move(message)); }

std::string CorvaneError::to_string() const {
  static const Payload kEmpty;
  const Payload& p = payload_ ? *payload_ : kEmpty;
  std::string out(phrase(kind_));
  switch (kind_) {
    case Kind::QueryTimeout: out += format_duration(p.duration); break;
    case Kind::QueryDepthExceeded: out += fmt::format("{} > {}", p.depth, p.max); break;
    // Closes the bracket opened by the phrase: capability "store" with message "offline" gives
    // "capability provider error (store): offline".
    case Kind::CapabilityProvider: out += fmt::format("{}): {}", p.text, p.second); break;
    case Kind::InvalidConfiguration: out += fmt::format("{} = {}", p.text, p.second); break;
    case Kind::AmbrelAlreadyRunning: break;
    default: out += p.text; break;
  }
  return out;
}

std::ostream& operator<<(std::ostream& os, const CorvaneError& e) { return os << e.to_string(); }

std::string format_duration(std::chrono::nanoseconds d) {
  // Negative lengths count as zero, which prints as "0ns".
  const std::uint64_t ns = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
  struct Unit {
    std::uint64_t size;
    int digits;
    const char* name;
  };
  // Ordered from largest to smallest, since the loop stops at the first unit that fits; digits is
  // the number of decimal places that one nanosecond needs in that unit.
  static constexpr Unit kUnits[] = {{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}, {1, 0, "ns"}};
  for (const Unit& u : kUnits) {
    // The unit of size 1 is never skipped, so zero also finds a unit.
    if (ns < u.size && u.size != 1) continue;
    std::string out = std::to_string(ns / u.size);
    if (u.digits > 0) {
      // Padding to the full width keeps leading zeros: 1'050'000 ns leaves 50'000 after 1 ms,
      // written "050000", trimmed to "05" and printed as "1.05ms". Without it the result would
      // read "1.5ms".
      std::string frac = fmt::format("{:0{}}", ns % u.size, u.digits);
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
      // A whole number of units has had all its zeros trimmed away, so the point is left out too:
      // 30s, not "30.s".
      if (!frac.empty()) out += "." + frac;
    }
    return out + u.name;
  }
  return "0ns";
}

}  // namespace corvane::core::error

#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <system_error>

namespace corvane::core::config {

// The configuration's error: five kinds, each with one detail and one fixed
// display text. The loader gives only Io and Parse; the other three are for
// callers' own checks.
class ConfigError {
 public:
  enum class Kind : std::uint8_t {
    Invalid,          // "invalid configuration: {}"
    MissingRequired,  // "missing required configuration: {}"
    Environment,      // "environment error: {}"
    Io,               // "config file I/O error: {}" with the system's text
    Parse,            // "config file parse error: {}"
  };

  // A kind carrying a text (any kind but Io).
  ConfigError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  // An I/O error of the system.
  explicit ConfigError(std::error_code io) : kind_(Kind::Io), io_(io) {}

  [[nodiscard]] static ConfigError invalid(std::string detail) { return {Kind::Invalid, std::move(detail)}; }
  [[nodiscard]] static ConfigError missing_required(std::string detail) {
    return {Kind::MissingRequired, std::move(detail)};
  }
  [[nodiscard]] static ConfigError environment(std::string detail) { return {Kind::Environment, std::move(detail)}; }
  [[nodiscard]] static ConfigError io(std::error_code code) { return ConfigError(code); }
  [[nodiscard]] static ConfigError parse(std::string detail) { return {Kind::Parse, std::move(detail)}; }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The text carried; for Io the system error's own text.
  [[nodiscard]] std::string detail() const;
  // The system error of an Io error (empty for the other kinds).
  [[nodiscard]] std::error_code io_error() const noexcept { return io_; }
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const ConfigError&, const ConfigError&) = default;

 private:
  Kind kind_;
  std::string detail_;
  std::error_code io_;
};

std::ostream& operator<<(std::ostream& os, const ConfigError& e);

}  // namespace corvane::core::config

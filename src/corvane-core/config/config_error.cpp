/*
 * Turns a configuration error into text; an I/O error takes its words from the stored system code,
 * the other kinds from the stored detail.
 */
#include "corvane-core/config/config_error.hpp"

#include <fmt/format.h>

namespace corvane::core::config {

std::string ConfigError::detail() const { return kind_ == Kind::Io ? io_.message() : detail_; }

std::string ConfigError::to_string() const {
  switch (kind_) {
    case Kind::Invalid: return fmt::format("invalid configuration: {}", detail_);
    case Kind::MissingRequired: return fmt::format("missing required configuration: {}", detail_);
    case Kind::Environment: return fmt::format("environment error: {}", detail_);
    case Kind::Io: return fmt::format("config file I/O error: {}", io_.message());
    // Parse leaves the switch for the final return, so every path returns a text.
    case Kind::Parse: break;
  }
  return fmt::format("config file parse error: {}", detail_);
}

std::ostream& operator<<(std::ostream& os, const ConfigError& e) { return os << e.to_string(); }

}  // namespace corvane::core::config

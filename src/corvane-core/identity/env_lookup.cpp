/*
 * Reads environment variables, from the process or through a supplied lookup, and reports values
 * that are not UTF-8 as unset.
 */
#include "corvane-core/identity/env_lookup.hpp"

#include <cstdlib>

#include "corvane-core/text/utf8.hpp"

namespace corvane::core::identity {

std::optional<std::string> read_process_env(std::string_view name) {
  // getenv needs a terminating null, which a string_view does not promise.
  const std::string key(name);
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  // Copied at once, since a later change to the environment may invalidate getenv's pointer.
  std::string text(value);
  if (!text::is_utf8(text)) return std::nullopt;
  return text;
}

EnvLookup process_env() { return [](std::string_view name) { return read_process_env(name); }; }

std::optional<std::string> lookup_utf8(const EnvLookup& lookup, std::string_view name) {
  auto value = lookup(name);
  if (value && !text::is_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace corvane::core::identity

/*
 * Builds backend values and their log text, with a name set only on the Custom kind.
 */
#include "corvane-core/config/storage_backend.hpp"

#include <cassert>

#include "corvane-core/text/debug_quote.hpp"

namespace corvane::core::config {

// A Custom kind has to come through custom(), which is where the name is supplied.
StorageBackend::StorageBackend(Kind kind) : kind_(kind) { assert(kind != Kind::Custom); }

StorageBackend StorageBackend::custom(std::string name) {
  // Sets the kind directly because the public constructor asserts against Custom.
  StorageBackend b;
  b.kind_ = Kind::Custom;
  b.name_ = std::move(name);
  return b;
}

std::string StorageBackend::debug_string() const {
  switch (kind_) {
    case Kind::Memory: return "Memory";
    case Kind::Oskel: return "Oskel";
    case Kind::Brakka: return "Brakka";
    case Kind::Custom: break;
  }
  return "Custom(" + text::debug_quote(name_) + ")";
}

std::ostream& operator<<(std::ostream& os, const StorageBackend& b) { return os << b.debug_string(); }

}  // namespace corvane::core::config

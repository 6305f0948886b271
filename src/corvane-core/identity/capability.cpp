/*
 * Converts capabilities between text and typed values. Parsing tries its rules in a fixed order,
 * short text first, then the known names, then the custom prefixes, and falls back to a custom
 * name, so only empty text yields nothing. Printing a custom value adds the prefix that parsing
 * strips, which keeps the round trip exact.
 */
#include "corvane-core/identity/capability.hpp"

#include <array>
#include <cassert>

#include "corvane-core/text/case.hpp"
#include "corvane-core/text/debug_quote.hpp"

namespace corvane::core::identity {

namespace {

struct Alias {
  std::string_view text;
  Capability::Kind kind;
};

// Matched with ASCII letters compared case-blind; "_" and "-" exactly.
constexpr std::array<Alias, 7> kAliases = {{
    {"signing", Capability::Kind::Signing},
    {"compute", Capability::Kind::Compute},
    {"anchoring", Capability::Kind::Anchoring},
    {"discovery", Capability::Kind::Discovery},
    {"session_events", Capability::Kind::SessionEvents},
    {"session-events", Capability::Kind::SessionEvents},
    {"sessionevents", Capability::Kind::SessionEvents},
}};

// Only these three spellings are stripped; "cUSTOM:x" becomes a custom name with its prefix still
// in it.
constexpr std::array<std::string_view, 3> kCustomPrefixes = {"custom:", "Custom:", "CUSTOM:"};

// Texts this short are custom names before anything else is tried.
constexpr std::size_t kShortNameMax = 6;

}  // namespace

// A Custom kind made this way would have no name, so custom names go through custom() instead.
Capability::Capability(Kind kind) : kind_(kind) { assert(kind != Kind::Custom); }

Capability Capability::custom(std::string name) { return Capability(Kind::Custom, std::move(name)); }

std::optional<Capability> Capability::from_string(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Every alias and every prefix is at least seven bytes long, so this shortcut cannot hide one.
  // "gpu" becomes the custom name "gpu".
  if (text.size() <= kShortNameMax) return custom(std::string(text));
  for (const auto& alias : kAliases) {
    if (text::equals_ignore_ascii_case(text, alias.text)) return Capability(alias.kind);
  }
  for (std::string_view prefix : kCustomPrefixes) {
    if (text.starts_with(prefix)) return custom(std::string(text.substr(prefix.size())));
  }
  return custom(std::string(text));
}

std::string Capability::to_string() const {
  switch (kind_) {
    case Kind::Signing: return "signing";
    case Kind::Anchoring: return "anchoring";
    case Kind::SessionEvents: return "session_events";
    case Kind::Discovery: return "discovery";
    case Kind::Compute: return "compute";
    case Kind::Custom: break;
  }
  // The prefix keeps a custom name apart from a built-in one: a custom "signing" prints as
  // "custom:signing" and reads back as custom, not as Signing.
  return "custom:" + name_;
}

std::string Capability::debug_string() const {
  switch (kind_) {
    case Kind::Signing: return "Signing";
    case Kind::Anchoring: return "Anchoring";
    case Kind::SessionEvents: return "SessionEvents";
    case Kind::Discovery: return "Discovery";
    case Kind::Compute: return "Compute";
    case Kind::Custom: break;
  }
  return "Custom(" + text::debug_quote(name_) + ")";
}

std::ostream& operator<<(std::ostream& os, const Capability& c) { return os << c.to_string(); }

}  // namespace corvane::core::identity

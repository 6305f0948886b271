#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace corvane::core::identity {

// One thing an ambrel can do for the others in its family: one of five named
// capabilities, or a custom one that carries its name.
//
// Invariant: the name is empty unless the kind is Custom, so two values are
// equal exactly when their kinds are equal and, for custom capabilities, their
// names are equal byte for byte.
class Capability {
 public:
  enum class Kind : std::uint8_t { Signing, Anchoring, SessionEvents, Discovery, Compute, Custom };

  // A named capability; `kind` must not be Custom.
  explicit Capability(Kind kind);
  [[nodiscard]] static Capability custom(std::string name);

  // The capability a text names, or nothing for the empty text. Texts of up
  // to six bytes are custom names; the five names match with ASCII letters
  // compared case-blind ("session_events" also as "session-events" and
  // "sessionevents"); "custom:", "Custom:" or "CUSTOM:" introduces a custom
  // name; any other text is a custom name as it stands. The text is taken as
  // given: callers trim it where they want trimming.
  [[nodiscard]] static std::optional<Capability> from_string(std::string_view text);

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The custom capability's name; empty for the named ones.
  [[nodiscard]] const std::string& custom_name() const noexcept { return name_; }

  // "signing", "anchoring", "session_events", "discovery", "compute" or
  // "custom:" followed by the name; from_string reads it back to an equal
  // value.
  [[nodiscard]] std::string to_string() const;

  // For log events: the variant's name ("SessionEvents"), or Custom followed
  // by the quoted name in parentheses.
  [[nodiscard]] std::string debug_string() const;

  friend bool operator==(const Capability&, const Capability&) = default;

 private:
  Capability(Kind kind, std::string name) : kind_(kind), name_(std::move(name)) {}

  Kind kind_;
  std::string name_;
};

std::ostream& operator<<(std::ostream& os, const Capability& c);

}  // namespace corvane::core::identity

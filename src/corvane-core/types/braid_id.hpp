#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>

#include "corvane-core/types/content_hash.hpp"
#include "corvane-core/types/shared_text.hpp"

namespace corvane::core::types {

// A braid's identifier: "urn:braid:" and a content hash (the content-addressed
// form every built braid gets), or "urn:braid:uuid:" and a random UUID. Any
// other text is taken unchanged.
class BraidId : public SharedText {
 public:
  static constexpr std::string_view kPrefix = "urn:braid:";
  static constexpr std::string_view kUuidPrefix = "urn:braid:uuid:";

  // A fresh "urn:braid:uuid:" identifier; the default is one too.
  BraidId() : SharedText(generate_text()) {}
  explicit BraidId(std::string text) : SharedText(std::move(text)) {}
  explicit BraidId(std::string_view text) : SharedText(text) {}
  explicit BraidId(const char* text) : SharedText(text) {}

  [[nodiscard]] static BraidId generate() { return BraidId(); }
  [[nodiscard]] static BraidId from_hash(const ContentHash& hash);
  [[nodiscard]] static BraidId from_string(std::string text) { return BraidId(std::move(text)); }

  // The UUID of a "urn:braid:uuid:" identifier, in any textual form of a UUID
  // (32 digits, hyphenated, braced or "urn:uuid:"); nothing otherwise.
  [[nodiscard]] std::optional<std::array<std::uint8_t, 16>> extract_uuid() const;

 private:
  static std::string generate_text();
};

std::ostream& operator<<(std::ostream& os, const BraidId& id);

// Parses a UUID in the textual forms a UUID reader accepts: 32 hex digits,
// the hyphenated 8-4-4-4-12 form, that form in braces, or "urn:uuid:" and
// that form. Digits of either case.
[[nodiscard]] std::optional<std::array<std::uint8_t, 16>> parse_uuid(std::string_view text);

// A fresh version-4 UUID, hyphenated, lower case.
[[nodiscard]] std::string new_uuid_v4();

}  // namespace corvane::core::types

template <>
struct corvane::core::encoding::Codec<corvane::core::types::BraidId>
    : corvane::core::types::SharedTextCodec<corvane::core::types::BraidId> {};

template <>
struct std::hash<corvane::core::types::BraidId> {
  std::size_t operator()(const corvane::core::types::BraidId& id) const noexcept {
    return std::hash<std::string_view>{}(id.view());
  }
};

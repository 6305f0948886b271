#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>

#include "corvane-core/types/shared_text.hpp"

namespace corvane::core::types {

// Names content by its hash, normally "sha256:" and 64 lower-case hex
// digits. Any text is accepted; nothing checks the form.
class ContentHash : public SharedText {
 public:
  using SharedText::SharedText;
  ContentHash() = default;

  // The raw digest: the text after the first ':' decoded as hex, if it is
  // exactly 32 bytes. Any prefix before the colon is accepted.
  [[nodiscard]] std::optional<std::array<std::uint8_t, 32>> to_bytes32() const;
};

std::ostream& operator<<(std::ostream& os, const ContentHash& h);

}  // namespace corvane::core::types

template <>
struct corvane::core::encoding::Codec<corvane::core::types::ContentHash>
    : corvane::core::types::SharedTextCodec<corvane::core::types::ContentHash> {};

template <>
struct std::hash<corvane::core::types::ContentHash> {
  std::size_t operator()(const corvane::core::types::ContentHash& h) const noexcept {
    return std::hash<std::string_view>{}(h.view());
  }
};

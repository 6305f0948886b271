#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "corvane-core/types/shared_text.hpp"

namespace corvane::core::agents {

// An agent's decentralised identifier: by convention "did:", a method name,
// ":" and a method-specific part. Construction never checks the form; two
// identifiers name the same agent when their texts are equal byte for byte.
class Did : public types::SharedText {
 public:
  using SharedText::SharedText;
  Did() = default;

  // Whether the text starts with the lower-case prefix "did:"; nothing after
  // it is examined.
  [[nodiscard]] bool is_valid() const noexcept;
  // The text between "did:" and the next ':' (or the end), possibly empty;
  // nothing when the prefix is missing. Borrowed from this identifier.
  [[nodiscard]] std::optional<std::string_view> method() const noexcept;
  // "did:key:z6Mk" followed by the bytes in unpadded URL-safe base64. The
  // bytes are not interpreted, and no multicodec prefix is added.
  [[nodiscard]] static Did from_public_key_bytes(std::span<const std::uint8_t> bytes);

  // Did("text") with the text escaped.
  [[nodiscard]] std::string debug() const;
};

// Writes the identifier text unchanged.
std::ostream& operator<<(std::ostream& os, const Did& did);

}  // namespace corvane::core::agents

template <>
struct corvane::core::encoding::Codec<corvane::core::agents::Did>
    : corvane::core::types::SharedTextCodec<corvane::core::agents::Did> {};

template <>
struct std::hash<corvane::core::agents::Did> {
  std::size_t operator()(const corvane::core::agents::Did& d) const noexcept {
    return std::hash<std::string_view>{}(d.view());
  }
};

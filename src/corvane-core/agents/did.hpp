#pragma once

#include <optional>
#include <ostream>
#include <span>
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
};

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

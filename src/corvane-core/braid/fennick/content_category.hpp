#pragma once

#include <array>
#include <string_view>

#include "corvane-core/encoding/enum.hpp"

namespace corvane::core::braid::fennick {

// What kind of content an attribution notice is about.
enum class ContentCategory {
  Code,
  GameMechanic,
  CreativeContent,
  Data,
  Model,
  Documentation,
  MixedContent,
};

// The category's words in a notice: "code", "game mechanic", ….
[[nodiscard]] std::string_view notice_text(ContentCategory c) noexcept;

}  // namespace corvane::core::braid::fennick

template <>
struct corvane::core::encoding::UnitEnum<corvane::core::braid::fennick::ContentCategory> {
  static constexpr std::string_view name = "ContentCategory";
  static constexpr std::array<std::string_view, 7> names = {
      "Code", "GameMechanic", "CreativeContent", "Data", "Model", "Documentation", "MixedContent"};
};

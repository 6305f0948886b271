/*
 * Maps a category to the words readers see; the encoded names sit apart in UnitEnum, so rewording
 * here leaves them unchanged.
 */
#include "corvane-core/braid/fennick/content_category.hpp"

namespace corvane::core::braid::fennick {

std::string_view notice_text(ContentCategory c) noexcept {
  switch (c) {
    case ContentCategory::Code: return "code";
    case ContentCategory::GameMechanic: return "game mechanic";
    case ContentCategory::CreativeContent: return "creative content";
    case ContentCategory::Data: return "data";
    case ContentCategory::Model: return "model";
    case ContentCategory::Documentation: return "documentation";
    case ContentCategory::MixedContent: return "mixed content";
  }
  // Reached only by a value that matches no enumerator, such as one from a cast.
  return "mixed content";
}

}  // namespace corvane::core::braid::fennick

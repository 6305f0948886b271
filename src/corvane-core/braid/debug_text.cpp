/*
 * Gives debug text for two value types: a Did formats itself, while a content hash is quoted and
 * wrapped here.
 */
#include "corvane-core/braid/debug_text.hpp"

#include "corvane-core/text/debug_quote.hpp"

namespace corvane::core::braid {

std::string debug_text(const agents::Did& did) { return did.debug(); }

std::string debug_text(const types::ContentHash& hash) {
  return "ContentHash(" + text::debug_quote(hash.view()) + ")";
}

}  // namespace corvane::core::braid

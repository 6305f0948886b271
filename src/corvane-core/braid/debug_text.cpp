#include "corvane-core/braid/debug_text.hpp"

#include "corvane-core/agents/debug_quote.hpp"

namespace corvane::core::braid {

std::string debug_quoted(std::string_view text) { return agents::debug_quote(text); }

std::string debug_text(const agents::Did& did) { return did.debug(); }

std::string debug_text(const types::ContentHash& hash) { return "ContentHash(" + debug_quoted(hash.view()) + ")"; }

}  // namespace corvane::core::braid

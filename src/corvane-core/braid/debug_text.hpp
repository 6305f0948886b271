#pragma once

// Diagnostic (log and debug) text of the values a braid carries. Never part
// of a serialised form.

#include <string>
#include <string_view>

#include "corvane-core/agents/did.hpp"
#include "corvane-core/types/content_hash.hpp"

namespace corvane::core::braid {

// Did("did:key:z6Mk…") and ContentHash("sha256:…").
[[nodiscard]] std::string debug_text(const agents::Did& did);
[[nodiscard]] std::string debug_text(const types::ContentHash& hash);

}  // namespace corvane::core::braid

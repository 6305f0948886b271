#include "corvane-core/text/debug_quote.hpp"

#include "corvane-core/text/escaped_quote.hpp"

namespace corvane::core::text {

namespace {

bool is_control(char32_t c) noexcept { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::string debug_quote(std::string_view text) { return escaped_quote(text, is_control); }

}  // namespace corvane::core::text

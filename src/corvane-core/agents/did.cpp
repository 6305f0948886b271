/*
 * Slices the prefix and method out of a decentralised identifier's text, and builds an identifier
 * from raw key bytes.
 */
#include "corvane-core/agents/did.hpp"

#include "corvane-core/text/debug_quote.hpp"
#include "corvane-core/hash/base64.hpp"

namespace corvane::core::agents {

namespace {
constexpr std::string_view kPrefix = "did:";
constexpr std::string_view kKeyPrefix = "did:key:z6Mk";
}  // namespace

bool Did::is_valid() const noexcept { return view().starts_with(kPrefix); }

std::optional<std::string_view> Did::method() const noexcept {
  if (!is_valid()) return std::nullopt;
  const std::string_view rest = view().substr(kPrefix.size());
  // With no further ':' find returns npos and substr keeps the whole rest, so "did:web:x" and
  // "did:web" both give "web", while "did:" gives an empty view.
  return rest.substr(0, rest.find(':'));
}

Did Did::from_public_key_bytes(std::span<const std::uint8_t> bytes) {
  std::string text(kKeyPrefix);
  text += hash::base64url_encode_unpadded(bytes);
  return Did(std::move(text));
}

std::string Did::debug() const {
  std::string out = "Did(";
  text::append_debug_quote(out, view());
  out.push_back(')');
  return out;
}

std::ostream& operator<<(std::ostream& os, const Did& did) { return os << did.str(); }

}  // namespace corvane::core::agents

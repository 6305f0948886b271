/*
 * Turns the length rules of the factory's copy limits into dispatch errors. Each check asks the
 * factory for a refusal text and passes it to fits_unless, which makes success of no text and an
 * invalid-params error of any other.
 */
#include "corvane-service/jsonrpc/recording_limits.hpp"

#include "corvane-service/jsonrpc/error_codes.hpp"

namespace corvane::service::jsonrpc {

tl::expected<void, DispatchError> fits_unless(std::optional<std::string> refusal) {
  if (!refusal) return {};
  return tl::unexpected(DispatchError{codes::kInvalidParams, "Invalid params: " + *refusal, {}});
}

tl::expected<void, DispatchError> copied_texts_fit(std::initializer_list<CopiedText> texts) {
  // Texts are tested in the order listed and the first refusal ends the loop, so the order decides
  // which member the error names when several are too long. A text that was not given passes.
  for (const CopiedText& t : texts) {
    if (!t.text) continue;
    if (auto fits = fits_unless(factory::copied_text_refusal(t.member, *t.text)); !fits) return fits;
  }
  return {};
}

tl::expected<void, DispatchError> copied_witnesses_fit(const std::vector<core::witness::Witness>& witnesses) {
  return fits_unless(factory::copied_witnesses_refusal(witnesses));
}

tl::expected<void, DispatchError> braid_identifiers_fit(std::string_view item, std::size_t hash, std::size_t agent) {
  return fits_unless(factory::identifiers_refusal(item, hash, agent));
}

// This form passes the list's name and the index on, so the refusal can point at one element.
tl::expected<void, DispatchError> braid_identifiers_fit(std::string_view list, std::size_t i, std::size_t hash,
                                                        std::size_t agent) {
  return fits_unless(factory::identifiers_refusal(list, i, hash, agent));
}

tl::expected<void, DispatchError> composed_text_fits(std::string_view member, std::size_t size, std::size_t frame) {
  return fits_unless(factory::composed_text_refusal(member, size, frame));
}

}  // namespace corvane::service::jsonrpc

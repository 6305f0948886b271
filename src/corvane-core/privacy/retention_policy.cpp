/*
 * Prints a retention policy as debug text and instantiates its codec.
 */
#include "corvane-core/privacy/retention_policy.hpp"

#include "corvane-core/text/debug_quote.hpp"
#include "corvane-core/encoding/variant_codec.hpp"

namespace corvane::core::privacy {

namespace {
// Inherits from every lambda passed in and merges their call operators into one overload set, so
// that std::visit can choose by the alternative's type.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Deduces the lambdas' unnamed types from the braced list.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;
}  // namespace

std::ostream& operator<<(std::ostream& os, const RetentionPolicy& r) {
  using R = RetentionPolicy;
  // There is no catch-all lambda, so an alternative added to the variant fails to compile until it
  // is handled here.
  std::visit(Overloaded{[&](const R::Indefinite&) { os << "Indefinite"; },
                        [&](const R::Duration& d) { os << "Duration(" << d.duration << ")"; },
                        [&](const R::Until& u) { os << "Until(" << u.time << ")"; },
                        [&](const R::UntilOrphaned&) { os << "UntilOrphaned"; },
                        [&](const R::LegalHold& h) {
                          os << "LegalHold { reason: " << text::debug_quote(h.reason)
                             << ", placed_at: " << h.placed_at << " }";
                        }},
             r.value());
  return os;
}

}  // namespace corvane::core::privacy

template struct corvane::core::encoding::VariantCodec<corvane::core::privacy::RetentionPolicy>;

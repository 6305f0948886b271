/*
 * Prints and hashes entity references and instantiates their codec. Printing and hashing each
 * visit the reference's variant with one lambda per alternative, so a new alternative does not
 * compile until both handle it. The hash takes in every field that the defaulted equality
 * compares, so equal references hash alike.
 */
#include "corvane-core/entities/entity_reference.hpp"

#include "corvane-core/encoding/variant_codec.hpp"
#include "corvane-core/text/debug_quote.hpp"

namespace corvane::core::entities {
namespace {

// Merges several lambdas into one callable, from which std::visit picks the overload for the type
// held.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

std::string debug_optional(const auto& v) {
  if (!v) return "None";
  return "Some(" + text::debug_quote(std::string_view(*v)) + ")";
}

// Shifting the running seed makes the result depend on the order of calls, so swapping the values
// of two fields normally changes the hash.
void combine(std::size_t& seed, std::size_t h) { seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

}  // namespace

std::ostream& operator<<(std::ostream& os, const EntityReference& ref) {
  using R = EntityReference;
  std::visit(Overloaded{
                 [&](const R::ById& v) { os << "ById { braid_id: " << text::debug_quote(v.braid_id.view()) << " }"; },
                 [&](const R::ByHash& v) {
                   os << "ByHash { data_hash: " << text::debug_quote(v.data_hash.view())
                      << ", mime_type: " << debug_optional(v.mime_type) << " }";
                 },
                 [&](const R::ByDunmereEntry& v) {
                   os << "ByDunmereEntry { tholk_id: " << text::debug_quote(v.tholk_id)
                      << ", entry_hash: " << text::debug_quote(v.entry_hash.view()) << " }";
                 },
                 [&](const R::External& v) {
                   std::optional<std::string_view> hash;
                   // debug_optional builds a string_view straight from the held value, so the
                   // optional hash is first turned into an optional view, which borrows from the
                   // reference being printed.
                   if (v.hash) hash = v.hash->view();
                   os << "External { url: " << text::debug_quote(v.url) << ", hash: " << debug_optional(hash)
                      << " }";
                 },
                 [&](const R::Inline& v) { os << "Inline(" << v << ")"; },
             },
             ref.value());
  return os;
}

}  // namespace corvane::core::entities

std::size_t std::hash<corvane::core::entities::EntityReference>::operator()(
    const corvane::core::entities::EntityReference& ref) const noexcept {
  using R = corvane::core::entities::EntityReference;
  using corvane::core::entities::combine;
  const std::hash<std::string_view> text;
  // Starting from the alternative's index gives equal texts in different alternatives different
  // seeds.
  std::size_t seed = ref.index();
  // Absent gives 0 and present gives the text's hash plus 1, so None and an empty text normally
  // differ.
  auto optional_text = [&](const auto& v) -> std::size_t { return v ? text(std::string_view(*v)) + 1 : 0; };
  std::visit(corvane::core::entities::Overloaded{
                 [&](const R::ById& v) { combine(seed, text(v.braid_id.view())); },
                 [&](const R::ByHash& v) {
                   combine(seed, text(v.data_hash.view()));
                   combine(seed, optional_text(v.mime_type));
                 },
                 [&](const R::ByDunmereEntry& v) {
                   combine(seed, text(v.tholk_id));
                   combine(seed, text(v.entry_hash.view()));
                 },
                 [&](const R::External& v) {
                   combine(seed, text(v.url));
                   combine(seed, v.hash ? text(v.hash->view()) + 1 : 0);
                 },
                 [&](const R::Inline& v) {
                   combine(seed, text(v.content_type));
                   combine(seed, static_cast<std::size_t>(v.encoding));
                   combine(seed, text(v.data));
                   combine(seed, text(v.hash.view()));
                 },
             },
             ref.value());
  return seed;
}

// The header declares this instantiation extern, so units that include it rely on this definition
// when linking.
template struct corvane::core::encoding::VariantCodec<corvane::core::entities::EntityReference>;

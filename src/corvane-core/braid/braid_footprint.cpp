/*
 * Compiles the braid's heap counts once by forwarding to templates; the explicit <Braid> selects
 * the template, where a plain call would recurse.
 */
#include "corvane-core/braid/braid_footprint.hpp"

#include "corvane-core/encoding/api.hpp"

namespace corvane::core::braid {

std::size_t footprint(const Braid& braid, Texts texts) { return footprint<Braid>(braid, texts); }

std::size_t decoded_floor(const Braid& braid) { return decoded_floor<Braid>(braid); }

encoding::Decoded<std::size_t> decoded_footprint(std::string_view json_text) {
  return encoding::decoded_text_footprint<Braid>(json_text);
}

}  // namespace corvane::core::braid

#pragma once

// What a braid holds on the heap, and what decoding one from its JSON text
// holds at most, known from the text alone before it is decoded.

#include <cstddef>
#include <string_view>

#include "corvane-core/braid/braid.hpp"
#include "corvane-core/braid/footprint.hpp"
#include "corvane-core/encoding/decode_error.hpp"

namespace corvane::core::braid {

// The heap bytes the braid holds (footprint() over its sixteen members,
// compiled once). Texts::Shared for a copy of a braid a store keeps.
[[nodiscard]] std::size_t footprint(const Braid& braid, Texts texts);

// The least the braid holds once read back from its record: decoded_floor()
// over its sixteen members, compiled once. Never more than
// decoded_footprint() of its JSON text; known without writing that text.
[[nodiscard]] std::size_t decoded_floor(const Braid& braid);

// The most the heap holds at once while the braid is read from `json_text`
// (from_json_text<Braid>), what the braid keeps included: never less than
// the allocator's peak, and close to it (encoding's decoded_text_footprint,
// compiled once). A record's free-form JSON values are counted as parsing
// them builds them, its lists by their own elements. Text that does not
// decode may get an error, or a count.
[[nodiscard]] encoding::Decoded<std::size_t> decoded_footprint(std::string_view json_text);

}  // namespace corvane::core::braid

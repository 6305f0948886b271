#pragma once

// A "braids" record: the braid's JSON form, written compactly.

#include <optional>
#include <span>
#include <string>

#include <tl/expected.hpp>

#include "corvane-core/braid/braid.hpp"
#include "corvane-core/memory/allowance.hpp"
#include "corvane-store-oskel/oskel_error.hpp"

namespace corvane::store_oskel {

// The braid's compact JSON text (no white space between tokens), each
// growth of its buffer taken from `growth` before it is made (what was taken
// stays taken: whoever holds the text gives it back). None when a take is
// refused.
[[nodiscard]] std::optional<std::string> serialize_braid(const core::braid::Braid& braid,
                                                         core::memory::Allowance& growth);

// One braid JSON document; only white space may follow it. Any failure is a
// Serialization error carrying the reader's text.
[[nodiscard]] tl::expected<core::braid::Braid, OskelError> deserialize_braid(std::span<const std::uint8_t> bytes);

}  // namespace corvane::store_oskel

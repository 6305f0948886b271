#pragma once

// A "braids" record: the braid's JSON form, written compactly.

#include <span>
#include <string>

#include <tl/expected.hpp>

#include "corvane-core/braid/braid.hpp"
#include "corvane-store-oskel/oskel_error.hpp"

namespace corvane::store_oskel {

// The braid's compact JSON text (no white space between tokens).
[[nodiscard]] tl::expected<std::string, OskelError> serialize_braid(const core::braid::Braid& braid);

// One braid JSON document; only white space may follow it. Any failure is a
// Serialization error carrying the reader's text.
[[nodiscard]] tl::expected<core::braid::Braid, OskelError> deserialize_braid(std::span<const std::uint8_t> bytes);

}  // namespace corvane::store_oskel

#pragma once

// Hex text lives with the other text helpers; these names stay for callers
// that know them from here.

#include "corvane-core/text/hex.hpp"

namespace corvane::core::hash {

using text::hex_decode;
using text::hex_decode_strict;
using text::hex_encode;
using text::HexDecodeError;

}  // namespace corvane::core::hash

#pragma once

#include <string>

#include "corvane-core/types/timestamp.hpp"

namespace corvane::query {

// The RFC 3339 UTC text of a time: YYYY-MM-DDTHH:MM:SS, then a fraction
// only when the nanoseconds are not zero (3 digits for whole milliseconds, 6
// for whole microseconds, 9 otherwise), then "+00:00". Exact for every 64-bit
// value (the largest is 2554-07-21T23:34:33.709551615+00:00).
[[nodiscard]] std::string rfc3339_text(core::types::Timestamp t);

}  // namespace corvane::query

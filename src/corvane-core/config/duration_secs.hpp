#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace corvane::core::config {

// A length of time of the configuration file, in whole seconds (the file
// has no way to write a fraction).
using Duration = std::chrono::duration<std::uint64_t>;

// Field codec tag: a duration written as a string of whole seconds. Declared
// on a field as encoding::field<DurationSecs>("timeout", &QueryConfig::timeout).
struct DurationSecs {};

namespace duration_secs {

// Reads the text of a duration string: every trailing lower-case "s" is
// dropped, and what remains must be an unsigned 64-bit decimal number with
// an optional single leading "+" ("30s", "30", "+30", "30ss"). The faults
// are the integer-reading texts "cannot parse integer from empty string",
// "invalid digit found in string" and "number too large to fit in target
// type".
[[nodiscard]] tl::expected<Duration, std::string> parse(std::string_view text);

}  // namespace duration_secs

}  // namespace corvane::core::config

#pragma once

#include <chrono>
#include <string>

namespace corvane::integration::resilience {

// A duration as a number and its unit, the largest unit in which the number
// is at least 1: "5s", "1.5s", "250ms", "1.000001s", "7µs", "0ns". The
// fraction keeps every significant digit and no trailing zero.
[[nodiscard]] std::string duration_text(std::chrono::nanoseconds d);

}  // namespace corvane::integration::resilience

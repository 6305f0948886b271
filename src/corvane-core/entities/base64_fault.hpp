#pragma once

#include <string>
#include <string_view>

namespace corvane::core::entities {

// Describes why `text` is not canonical standard Base64 (the form the strict
// decoder accepts). The first fault found, in this order:
//   "Invalid symbol {byte}, offset {i}."      a character outside the
//       alphabet, or an '=' with a data symbol after it
//   "Invalid input length."                   data that no encoder writes
//                                              (one symbol left over)
//   "Invalid padding"                          missing, surplus or misplaced '='
//   "Invalid last symbol {byte}, offset {i}." spare low bits that are not zero
// Only meant for text the strict decoder refused.
[[nodiscard]] std::string describe_base64_fault(std::string_view text);

}  // namespace corvane::core::entities

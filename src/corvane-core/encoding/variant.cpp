/*
 * Words the refusal of arrays with more elements than the variant has fields.
 */
#include "corvane-core/encoding/variant_codec.hpp"

#include <fmt/format.h>

namespace corvane::core::encoding::variant_detail {

std::string surplus_message(std::size_t given, std::size_t fields) {
  // Only 1 is singular: a unit alternative passes 0, giving "0 elements in sequence".
  return messages::invalid_length(given, fmt::format("{} element{} in sequence", fields, fields == 1 ? "" : "s"));
}

}  // namespace corvane::core::encoding::variant_detail

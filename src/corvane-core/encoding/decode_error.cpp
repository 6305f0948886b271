#include "corvane-core/encoding/decode_error.hpp"

#include <fmt/format.h>

namespace corvane::core::encoding {

std::string DecodeError::to_string() const {
  if (!position_) return message_;
  return fmt::format("{} at line {} column {}", message_, position_->line, position_->column);
}

}  // namespace corvane::core::encoding

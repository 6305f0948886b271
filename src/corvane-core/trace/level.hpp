#pragma once

#include <cstdint>

namespace corvane::core::trace {

// How much a log record or span matters, least first. The numbering is the
// logger's own (level_map.hpp converts), so headers that only name a level
// need not see the logging library.
enum class Level : std::uint8_t { trace, debug, info, warn, err, critical, off };

}  // namespace corvane::core::trace

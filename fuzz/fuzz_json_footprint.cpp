// Feeds arbitrary bytes to the count of what parsing a request would build:
// it must never be less than what the parser then holds, and text that does
// not parse must be counted without fault.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corvane-core/encoding/api.hpp"
#include "corvane-core/encoding/json_footprint.hpp"
#include "fuzz_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t counted = corvane::core::encoding::parsed_json_footprint(text);
  auto value = corvane::core::encoding::parse_json(text);
  if (value) corvane::fuzz::require(counted >= corvane::core::encoding::json_footprint(*value));
  return 0;
}

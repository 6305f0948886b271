// Feeds arbitrary bytes to the count of what parsing a request would hold:
// parsing never holds more at once than the count, whether the text parses
// or stops at a fault.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corvane-core/encoding/api.hpp"
#include "corvane-core/encoding/json_footprint.hpp"
#include "fuzz_records.hpp"
#include "heap_peak_new.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace enc = corvane::core::encoding;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t counted = enc::parsed_json_footprint(text);
  const std::size_t peak = corvane::testing::peak_during([&] { return enc::parse_json(text); });
  corvane::fuzz::require(counted >= peak);
  return 0;
}

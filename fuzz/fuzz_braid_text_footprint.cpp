// Feeds arbitrary bytes to the count of what reading a braid from its JSON
// text would hold (what a store holds before it decodes a record): whenever
// the text reads, it is counted, and reading never holds more at once than
// the count. The least the braid read holds once read back (its floor,
// which a service compares with its stored limit before it writes or
// builds a braid) never passes the count of its text, nor of the text a
// store writes of it.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corvane-core/braid/braid_footprint.hpp"
#include "corvane-core/encoding/api.hpp"
#include "fuzz_records.hpp"
#include "heap_peak_new.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace enc = corvane::core::encoding;
  using corvane::core::braid::Braid;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto counted = corvane::core::braid::decoded_footprint(text);
  // Read once first, so that what the readers make once for the whole
  // process on first use is not taken for the braid's.
  const auto braid = enc::from_json_text<Braid>(text);
  if (!braid) return 0;
  corvane::fuzz::require(counted.has_value());
  const std::size_t peak = corvane::testing::peak_during([&] { return enc::from_json_text<Braid>(text); });
  corvane::fuzz::require(*counted >= peak);
  const std::size_t floor = corvane::core::braid::decoded_floor(*braid);
  corvane::fuzz::require(floor <= *counted);
  const auto stored = corvane::core::braid::decoded_footprint(enc::to_json_text(*braid));
  corvane::fuzz::require(stored.has_value() && floor <= *stored);
  return 0;
}

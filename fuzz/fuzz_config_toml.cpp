// Feeds arbitrary bytes to the configuration reader as one TOML document.
// A document that reads must read again (floats may be NaN, so values are
// not compared); a refusal
// must carry a message and render without fault, with or without a place.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "corvane-core/config/corvane_config.hpp"
#include "fuzz_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using corvane::core::config::CorvaneConfig;
  using corvane::fuzz::require;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = CorvaneConfig::from_toml(text);
  if (!config) {
    require(!config.error().message.empty());
    const std::string shown = config.error().render(text);
    require(shown.find(config.error().message) != std::string::npos);
    return 0;
  }
  auto again = CorvaneConfig::from_toml(text);
  require(again.has_value());
  return 0;
}

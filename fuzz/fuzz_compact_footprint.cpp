// Feeds arbitrary bytes to the count of what decoding a typed RPC client
// message would hold: whenever the bytes decode, decoding never holds more
// at once than the count said, and bytes whose count fails do not decode
// either.

#include <cstddef>
#include <cstdint>
#include <span>

#include "corvane-core/encoding/api.hpp"
#include "corvane-service/rpc/envelope.hpp"
#include "fuzz_records.hpp"
#include "heap_peak_new.hpp"

using corvane::fuzz::require;
using corvane::service::rpc::ClientMessage;
namespace enc = corvane::core::encoding;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> payload(data, size);
  const auto counted = enc::decoded_footprint<ClientMessage>(payload);
  // Read once first, so that what the readers make once for the whole
  // process on first use (shared empty texts) is not taken for the value's.
  const bool decodes = enc::from_compact<ClientMessage>(payload).has_value();
  if (!counted) {
    require(!decodes);
    return 0;
  }
  bool decoded = false;
  const std::size_t peak = corvane::testing::peak_during([&] {
    auto message = enc::from_compact<ClientMessage>(payload);
    decoded = message.has_value();
    return message;
  });
  require(decoded == decodes);
  require(peak <= *counted);
  return 0;
}

// Feeds arbitrary bytes to the count of what decoding a typed RPC client
// message would hold: whenever the bytes decode, the value holds no more
// than the count said, and bytes whose count fails do not decode either.

#include <cstddef>
#include <cstdint>
#include <span>

#include <sanitizer/allocator_interface.h>

#include "corvane-core/encoding/api.hpp"
#include "corvane-service/rpc/envelope.hpp"
#include "fuzz_records.hpp"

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
  const std::size_t before = __sanitizer_get_current_allocated_bytes();
  auto message = enc::from_compact<ClientMessage>(payload);
  const std::size_t after = __sanitizer_get_current_allocated_bytes();
  require(message.has_value() == decodes);
  if (message) require(after <= before || after - before <= *counted);
  return 0;
}

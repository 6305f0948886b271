// The registry protocol's readers over arbitrary frame payloads: whatever a
// registry (or anyone on its port) sends must decode to a message or an
// error, and a message must encode back to bytes that decode to the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "corvane-integration/discovery/registry_protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::integration::discovery;
  const std::span<const std::uint8_t> bytes(data, size);
  if (auto server = decode_server_message(bytes)) {
    auto again = decode_server_message(encode_server_message(*server));
    if (!again || !(*again == *server)) std::abort();
  }
  if (auto client = decode_client_message(bytes)) {
    auto again = decode_client_message(encode_client_message(*client));
    if (!again || !(*again == *client)) std::abort();
  }
  return 0;
}

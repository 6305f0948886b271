// The readers of what the family's peers send, over arbitrary frame payloads:
// the registry protocol's messages, a discovered ambrel's record (compact and
// JSON text), the typed envelope every peer answer
// comes in, and the anchoring, signing and session-events contracts, alone
// and inside an answer's envelope. Whatever arrives must decode to a message
// or an error, and a message must encode back to bytes that decode to the
// same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "corvane-core/encoding/api.hpp"
#include "corvane-integration/discovery/registry_protocol.hpp"
#include "corvane-integration/peers/anchoring_contract.hpp"
#include "corvane-integration/peers/session_events_contract.hpp"
#include "corvane-integration/peers/signing_contract.hpp"
#include "corvane-integration/rpc/envelope.hpp"

namespace {

template <class V>
void round_trip(std::span<const std::uint8_t> bytes) {
  using namespace corvane::integration::peers;
  auto message = decode_message<V>(bytes);
  if (!message) return;
  auto again = decode_message<V>(encode_message(*message));
  if (!again || !(*again == *message)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::integration::discovery;
  using namespace corvane::integration::peers;
  const std::span<const std::uint8_t> bytes(data, size);
  if (auto server = decode_server_message(bytes)) {
    auto again = decode_server_message(encode_server_message(*server));
    if (!again || !(*again == *server)) std::abort();
  }
  if (auto client = decode_client_message(bytes)) {
    auto again = decode_client_message(encode_client_message(*client));
    if (!again || !(*again == *client)) std::abort();
  }
  using namespace corvane::integration::rpc;
  if (auto answer = decode_server_envelope(bytes)) {
    const auto again = std::holds_alternative<Bytes>(answer->outcome)
                           ? encode_answer(answer->request_id, std::get<Bytes>(answer->outcome))
                           : encode_failure(answer->request_id, std::get<TransportFailure>(answer->outcome));
    auto back = decode_server_envelope(again);
    if (!back || !(*back == *answer)) std::abort();
    if (const auto* payload = std::get_if<Bytes>(&answer->outcome)) {
      round_trip<AnchoringRpcResponse>(*payload);
      round_trip<SigningRpcResponse>(*payload);
      round_trip<SessionEventsRpcResponse>(*payload);
    }
  }
  if (auto request = decode_client_envelope(bytes)) {
    Bytes again;
    if (const auto* r = std::get_if<RequestEnvelope>(&*request)) {
      again = encode_request(r->header, r->payload);
    } else {
      again = encode_cancel(std::get<CancelEnvelope>(*request));
    }
    auto back = decode_client_envelope(again);
    if (!back || !(*back == *request)) std::abort();
  }
  namespace enc = corvane::core::encoding;
  if (auto ambrel = enc::from_compact<DiscoveredAmbrel>(bytes)) {
    auto again = enc::from_compact<DiscoveredAmbrel>(enc::to_compact(*ambrel));
    if (!again || !(*again == *ambrel)) std::abort();
  }
  if (auto ambrel = enc::from_json_text<DiscoveredAmbrel>(std::string_view(reinterpret_cast<const char*>(data), size))) {
    auto again = enc::from_json_text<DiscoveredAmbrel>(enc::to_json_text(*ambrel));
    if (!again || !(*again == *ambrel)) std::abort();
  }
  round_trip<AnchoringRpcRequest>(bytes);
  round_trip<AnchoringRpcResponse>(bytes);
  round_trip<SigningRpcRequest>(bytes);
  round_trip<SigningRpcResponse>(bytes);
  round_trip<SessionEventsRpcRequest>(bytes);
  round_trip<SessionEventsRpcResponse>(bytes);
  return 0;
}

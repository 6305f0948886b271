// Feeds arbitrary bytes to the typed RPC's request reader as a connection
// would: cut into frames, each payload read as one client message. A read
// either fails with an error value or gives a message whose own compact
// shape, of exactly the counted size, reads back to the same bytes. Each
// payload is also read as a response, the way a client reads a server's.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "corvane-core/encoding/api.hpp"
#include "corvane-service/rpc/client.hpp"
#include "corvane-service/rpc/envelope.hpp"
#include "corvane-service/rpc/frame.hpp"

namespace {

using namespace corvane::core::encoding;
using corvane::service::rpc::ClientMessage;
using corvane::service::rpc::CorvaneRpcResponse;
using corvane::service::rpc::RawJsonAnswer;
using corvane::service::rpc::FrameBuffer;
using corvane::service::rpc::ResponseEnvelope;

void require(bool ok) {
  if (!ok) std::abort();
}

void read_message(std::span<const std::uint8_t> payload) {
  auto message = from_compact<ClientMessage>(payload);
  if (!message) {
    require(!message.error().message().empty());
    return;
  }
  const auto bytes = to_compact(*message);
  require(bytes.size() == compact_size(*message));
  auto again = from_compact<ClientMessage>(bytes);
  require(again.has_value());
  // Written once, a message is in its one canonical shape: reading and
  // writing it again gives the same bytes.
  require(to_compact(*again) == bytes);
}

// A response either fails with an error value, keeps a JSON answer's bytes
// as the payload ends with them, or is an answer whose own compact shape, of
// exactly the counted size, reads back as an answer of the same operation.
void read_response(std::span<const std::uint8_t> payload) {
  auto response = corvane::service::rpc::decode_client_response(payload);
  if (!response) {
    require(!response.error().message().empty());
    return;
  }
  if (const auto* raw = std::get_if<RawJsonAnswer>(&response->body)) {
    require(raw->variant >= 13 && raw->variant <= 16 && raw->bytes.size() <= payload.size());
    require(std::equal(raw->bytes.begin(), raw->bytes.end(), payload.end() - raw->bytes.size()));
    return;
  }
  if (const auto* answer = std::get_if<CorvaneRpcResponse>(&response->body)) {
    const ResponseEnvelope envelope{response->id, *answer};
    const auto bytes = to_compact(envelope);
    require(bytes.size() == compact_size(envelope));
    auto again = corvane::service::rpc::decode_client_response(bytes);
    require(again.has_value() && again->id == response->id);
    const auto* same = std::get_if<CorvaneRpcResponse>(&again->body);
    require(same != nullptr && same->index() == answer->index());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  // The whole input as one payload.
  read_message(input);
  read_response(input);
  // The input as a stream of frames, delivered in two pieces.
  FrameBuffer frames;
  const std::size_t half = size / 2;
  for (auto piece : {input.first(half), input.subspan(half)}) {
    auto area = frames.prepare(piece.size());
    std::copy(piece.begin(), piece.end(), area.begin());
    frames.commit(piece.size());
    while (frames.next() == FrameBuffer::State::Frame) {
      read_message(frames.payload());
      read_response(frames.payload());
      frames.consume();
    }
  }
  return 0;
}

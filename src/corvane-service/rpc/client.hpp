#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "corvane-service/rpc/envelope.hpp"

namespace corvane::service::rpc {

// A successful answer of variants 13 to 16, whose JSON value carries no
// kind marks and so cannot be read without knowing its shape: its bytes as
// they came.
struct RawJsonAnswer {
  std::size_t variant = 0;
  std::vector<std::uint8_t> bytes;
};

// One response frame as a client reads it.
struct ClientResponse {
  std::uint64_t id = 0;
  std::variant<CorvaneRpcResponse, RawJsonAnswer, ServerError> body;
};

// Reads one response envelope from a frame's payload.
[[nodiscard]] core::encoding::Decoded<ClientResponse> decode_client_response(std::span<const std::uint8_t> payload);

// A small blocking client of the typed RPC over one TCP connection. Requests
// may be pipelined: send() several, then receive() their answers in the
// order the server sends them. Not safe for concurrent use.
class RpcClient {
 public:
  RpcClient(RpcClient&&) noexcept;
  RpcClient& operator=(RpcClient&&) noexcept;
  ~RpcClient();

  [[nodiscard]] static tl::expected<RpcClient, std::string> connect(std::string_view ip, std::uint16_t port);

  // Sends a request with identifiers counting up from 1 and the given
  // deadline; answers the identifier used.
  tl::expected<std::uint64_t, std::string> send(const CorvaneRpcRequest& request,
                                                std::chrono::nanoseconds deadline = std::chrono::seconds(10));
  // Sends a request under a chosen identifier.
  tl::expected<void, std::string> send_with_id(std::uint64_t id, const CorvaneRpcRequest& request,
                                               std::chrono::nanoseconds deadline = std::chrono::seconds(10));
  tl::expected<void, std::string> cancel(std::uint64_t id);
  // Writes bytes as they are (tests of what the server does with them).
  tl::expected<void, std::string> send_raw(std::span<const std::uint8_t> bytes);

  // The next response frame; "closed" when the server has closed the
  // connection at a frame boundary.
  tl::expected<ClientResponse, std::string> receive();

  // send, then receive until the answer to that request arrives.
  tl::expected<ClientResponse, std::string> call(const CorvaneRpcRequest& request);

  // Closes the sending side; answers still come.
  void shutdown_send();

 private:
  struct Impl;
  explicit RpcClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::uint64_t next_id_ = 1;
};

// The frame of a request message, as a client sends it.
[[nodiscard]] std::vector<std::uint8_t> request_frame(std::uint64_t id, const CorvaneRpcRequest& request,
                                                      RelativeDeadline deadline, TraceContext trace = {});

}  // namespace corvane::service::rpc

#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "corvane-integration/discovery/registry_protocol.hpp"

namespace corvane::integration::discovery {

// A failure of the RPC layer (no response of the registry's own): the
// connection is shut or lost, the request was not written, the deadline
// passed, an answer could not be read, or the registry's RPC layer answered
// with a failure. `text` says which.
struct RpcFailure {
  std::string text;
  friend bool operator==(const RpcFailure&, const RpcFailure&) = default;
};

// The client of the registry protocol over one TCP connection.
//
// A dispatch task owns the connection: it takes the callers' requests from a
// queue (at most kMaxQueued waiting), writes them while fewer than
// kMaxInFlight are unanswered, reads the answers and hands each to the call
// that waits for it by request identifier, so answers may come in any order.
// A call that passes its deadline is abandoned: a cancellation is written for
// it and its answer, should it come, is dropped; the connection goes on.
// When the connection is lost (or an answer cannot be read), every pending
// call fails and so does every later one: the client does not reconnect.
// Dropping the last handle closes the queue and the connection.
//
// Thread safety: calls may be made from any task on any thread.
class RegistryRpcClient {
 public:
  static constexpr std::size_t kMaxQueued = 100;
  static constexpr std::size_t kMaxInFlight = 1000;

  // Connects to "host:port" (names resolved by the system) within
  // `connect_limit` and starts the dispatch task on the calling task's
  // executor. The error is the system's text, or "connection timed out".
  static boost::asio::awaitable<tl::expected<std::shared_ptr<RegistryRpcClient>, std::string>> connect(
      std::string address, std::chrono::steady_clock::duration connect_limit);

  ~RegistryRpcClient();
  RegistryRpcClient(const RegistryRpcClient&) = delete;
  RegistryRpcClient& operator=(const RegistryRpcClient&) = delete;

  // Sends `request` with a deadline `deadline` from now and waits for its
  // response or the deadline.
  boost::asio::awaitable<tl::expected<RegistryRpcResponse, RpcFailure>> call(
      RegistryRpcRequest request, std::chrono::steady_clock::duration deadline);

  // RegisterService: the registry's answer (its text, or its refusal). A
  // response of another variant is an RPC failure.
  boost::asio::awaitable<tl::expected<RegistryResult<std::string>, RpcFailure>> register_service(
      ServiceInfo info, std::chrono::steady_clock::duration deadline);

  // The identifier the next request will carry (the first is 0).
  [[nodiscard]] std::uint64_t next_request_id() const;

  struct State;

 private:
  explicit RegistryRpcClient(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace corvane::integration::discovery

#pragma once

#include <chrono>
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
// Calls are sent one at a time: a call waits for the calls before it to end,
// so at most one request is in flight and answers cannot be mixed up; a
// stray answer with another request id is skipped. A call that passes its
// deadline or meets an I/O error leaves the connection shut (a frame may be
// half read), and every later call fails at once: the client does not
// reconnect.
class RegistryRpcClient {
 public:
  // Connects to "host:port" (names resolved by the system) within
  // `connect_limit`. The error is the system's text, or "connection timed
  // out".
  static boost::asio::awaitable<tl::expected<std::shared_ptr<RegistryRpcClient>, std::string>> connect(
      std::string address, std::chrono::steady_clock::duration connect_limit);

  ~RegistryRpcClient();
  RegistryRpcClient(const RegistryRpcClient&) = delete;
  RegistryRpcClient& operator=(const RegistryRpcClient&) = delete;

  // Sends `request` with a deadline `deadline` from now and waits for its
  // response or the deadline.
  boost::asio::awaitable<tl::expected<RegistryRpcResponse, RpcFailure>> call(
      RegistryRpcRequest request, std::chrono::steady_clock::duration deadline);

  // RegisterService: the registry's answer (its text, or its refusal).
  boost::asio::awaitable<tl::expected<RegistryResult<std::string>, RpcFailure>> register_service(
      ServiceInfo info, std::chrono::steady_clock::duration deadline);

  // The identifier the next request will carry (the first is 0).
  [[nodiscard]] std::uint64_t next_request_id() const;

  struct State;

 private:
  explicit RegistryRpcClient(std::unique_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace corvane::integration::discovery

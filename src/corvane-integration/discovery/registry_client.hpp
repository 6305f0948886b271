#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "corvane-integration/discovery/registry_protocol.hpp"
#include "corvane-integration/rpc/rpc_channel.hpp"

namespace corvane::integration::discovery {

// A failure of the RPC layer (no response of the registry's own): the
// connection is shut or lost, the request was not written, the deadline
// passed, an answer could not be read, or the registry's RPC layer answered
// with a failure. `text` says which.
using RpcFailure = rpc::RpcFailure;

// The client of the registry protocol over one connection (see RpcChannel
// for the dispatch task, its limits and what happens on a lost connection).
//
// Thread safety: calls may be made from any task on any thread.
class RegistryRpcClient {
 public:
  static constexpr std::size_t kMaxQueued = rpc::RpcChannel::kMaxQueued;
  static constexpr std::size_t kMaxInFlight = rpc::RpcChannel::kMaxInFlight;

  // Connects to "host:port" (names resolved by the system) within
  // `connect_limit` and starts the dispatch task on the calling task's
  // executor. The error is the system's text, or "connection timed out".
  static boost::asio::awaitable<tl::expected<std::shared_ptr<RegistryRpcClient>, std::string>> connect(
      std::string address, std::chrono::steady_clock::duration connect_limit);

  explicit RegistryRpcClient(std::shared_ptr<rpc::RpcChannel> channel) : channel_(std::move(channel)) {}

  // Sends `request` with a deadline `deadline` from now and waits for its
  // response or the deadline. An answer that cannot be read fails this call
  // only.
  boost::asio::awaitable<tl::expected<RegistryRpcResponse, RpcFailure>> call(
      RegistryRpcRequest request, std::chrono::steady_clock::duration deadline);

  // RegisterService: the registry's answer (its text, or its refusal). A
  // response of another variant is an RPC failure.
  boost::asio::awaitable<tl::expected<RegistryResult<std::string>, RpcFailure>> register_service(
      ServiceInfo info, std::chrono::steady_clock::duration deadline);

  // The identifier the next request will carry (the first is 0).
  [[nodiscard]] std::uint64_t next_request_id() const { return channel_->next_request_id(); }

 private:
  std::shared_ptr<rpc::RpcChannel> channel_;
};

}  // namespace corvane::integration::discovery

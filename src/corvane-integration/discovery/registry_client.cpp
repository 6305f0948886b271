#include "corvane-integration/discovery/registry_client.hpp"

// GCC 12 reports the coroutine frames' sized operator delete as
// mismatched with the operator new that allocated the frame (a false
// positive of -Wmismatched-new-delete on Asio's awaitable frames).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace corvane::integration::discovery {

namespace asio = boost::asio;

asio::awaitable<tl::expected<std::shared_ptr<RegistryRpcClient>, std::string>> RegistryRpcClient::connect(
    std::string address, std::chrono::steady_clock::duration connect_limit) {
  auto channel = co_await rpc::RpcChannel::connect(std::move(address), connect_limit);
  if (!channel) co_return tl::unexpected(std::move(channel.error()));
  co_return std::make_shared<RegistryRpcClient>(std::move(*channel));
}

asio::awaitable<tl::expected<RegistryRpcResponse, RpcFailure>> RegistryRpcClient::call(
    RegistryRpcRequest request, std::chrono::steady_clock::duration deadline) {
  const auto channel = channel_;  // the call keeps the connection alive
  auto bytes = encode_registry_request(request);
  auto answer = co_await channel->call(std::move(bytes), deadline);
  if (!answer) co_return tl::unexpected(std::move(answer.error()));
  auto response = decode_registry_response(*answer);
  if (!response) {
    co_return tl::unexpected(
        RpcFailure{RpcFailure::Kind::Unreadable, "unreadable answer: " + response.error().to_string()});
  }
  co_return std::move(*response);
}

asio::awaitable<tl::expected<RegistryResult<std::string>, RpcFailure>> RegistryRpcClient::register_service(
    ServiceInfo info, std::chrono::steady_clock::duration deadline) {
  // Arguments are built before the co_await: GCC 12 may destroy a temporary
  // made inside a co_await expression twice.
  RegistryRpcRequest request = RegisterService{std::move(info)};
  auto response = co_await call(std::move(request), deadline);
  if (!response) co_return tl::unexpected(std::move(response.error()));
  if (response->index() != 1) {
    co_return tl::unexpected(RpcFailure{RpcFailure::Kind::Unreadable, "unexpected response variant"});
  }
  co_return std::move(std::get<1>(*response));
}

}  // namespace corvane::integration::discovery

#include "corvane-integration/discovery/registry_client.hpp"

#include <atomic>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "corvane-integration/net/frame_io.hpp"
#include "corvane-integration/net/host_port.hpp"
#include "corvane-integration/net/tcp_connect.hpp"
#include "corvane-integration/net/timeout.hpp"

namespace corvane::integration::discovery {

namespace asio = boost::asio;
using asio::ip::tcp;

struct RegistryRpcClient::State {
  explicit State(tcp::socket s) : socket(std::move(s)), turn(socket.get_executor(), 1) {}

  tcp::socket socket;  // used by the call that holds the turn
  // One slot: a call takes its turn by filling it and gives it back by
  // emptying it, so calls run one after another.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> turn;
  std::atomic<std::uint64_t> next_id{0};
  bool broken = false;  // guarded by the turn
  std::string broken_reason;
};

RegistryRpcClient::RegistryRpcClient(std::unique_ptr<State> state) : state_(std::move(state)) {}

RegistryRpcClient::~RegistryRpcClient() {
  boost::system::error_code ignored;
  state_->socket.close(ignored);
}

std::uint64_t RegistryRpcClient::next_request_id() const { return state_->next_id.load(); }

asio::awaitable<tl::expected<std::shared_ptr<RegistryRpcClient>, std::string>> RegistryRpcClient::connect(
    std::string address, std::chrono::steady_clock::duration connect_limit) {
  auto target = net::split_host_port(address);
  if (!target) co_return tl::unexpected(std::string("invalid socket address syntax"));
  auto connected = co_await net::within(connect_limit, net::tcp_connect(target->host, target->port));
  if (!connected) co_return tl::unexpected(net::make_error(net::NetError::TimedOut).message());
  if (!*connected) co_return tl::unexpected(net::error_text(connected->error()));
  auto state = std::make_unique<State>(std::move(**connected));
  co_return std::shared_ptr<RegistryRpcClient>(new RegistryRpcClient(std::move(state)));
}

namespace {

// Writes the request and reads frames until the one that answers it.
asio::awaitable<tl::expected<ServerMessage, RpcFailure>> exchange(tcp::socket& socket,
                                                                  const core::encoding::compact::Bytes& frame,
                                                                  std::uint64_t id) {
  if (auto sent = co_await net::write_frame(socket, frame); !sent) {
    co_return tl::unexpected(RpcFailure{"the request was not written: " + net::error_text(sent.error())});
  }
  for (;;) {
    auto payload = co_await net::read_frame(socket);
    if (!payload) co_return tl::unexpected(RpcFailure{"the connection was lost: " + net::error_text(payload.error())});
    auto message = decode_server_message(*payload);
    if (!message) co_return tl::unexpected(RpcFailure{"unreadable answer: " + message.error().to_string()});
    if (message->request_id == id) co_return std::move(*message);
  }
}

}  // namespace

asio::awaitable<tl::expected<RegistryRpcResponse, RpcFailure>> RegistryRpcClient::call(
    RegistryRpcRequest request, std::chrono::steady_clock::duration deadline) {
  const auto state = state_;  // the call keeps the connection alive
  const auto started = std::chrono::steady_clock::now();
  const std::uint64_t id = state->next_id.fetch_add(1);

  boost::system::error_code ec;
  co_await state->turn.async_send(boost::system::error_code{}, asio::redirect_error(asio::use_awaitable, ec));
  struct Release {
    State& s;
    ~Release() { s.turn.try_receive([](boost::system::error_code) {}); }
  } release{*state};

  if (state->broken) co_return tl::unexpected(RpcFailure{"the connection is shut: " + state->broken_reason});

  const auto left = deadline - (std::chrono::steady_clock::now() - started);
  if (left <= std::chrono::steady_clock::duration::zero()) {
    co_return tl::unexpected(RpcFailure{"deadline exceeded"});
  }
  ClientRequest message;
  message.deadline = std::chrono::duration_cast<std::chrono::nanoseconds>(left);
  message.trace = TraceContext::untraced();
  message.request_id = id;
  message.request = std::move(request);
  const auto frame = encode_client_message(ClientMessage(std::move(message)));

  auto outcome = co_await net::within(left, exchange(state->socket, frame, id));
  auto shut = [&](std::string reason) {
    state->broken = true;
    state->broken_reason = std::move(reason);
    boost::system::error_code ignored;
    state->socket.close(ignored);
  };
  if (!outcome) {
    shut("deadline exceeded");
    co_return tl::unexpected(RpcFailure{"deadline exceeded"});
  }
  if (!*outcome) {
    shut(outcome->error().text);
    co_return tl::unexpected(outcome->error());
  }
  auto& answer = **outcome;
  if (auto* failure = std::get_if<TransportFailure>(&answer.outcome)) {
    co_return tl::unexpected(
        RpcFailure{fmt::format("the registry failed the request (kind {}): {}", failure->io_kind, failure->detail)});
  }
  co_return std::move(std::get<RegistryRpcResponse>(answer.outcome));
}

asio::awaitable<tl::expected<RegistryResult<std::string>, RpcFailure>> RegistryRpcClient::register_service(
    ServiceInfo info, std::chrono::steady_clock::duration deadline) {
  // Arguments are built before the co_await: GCC 12 may destroy a temporary
  // made inside a co_await expression twice.
  RegistryRpcRequest request = RegisterService{std::move(info)};
  auto response = co_await call(std::move(request), deadline);
  if (!response) co_return tl::unexpected(std::move(response.error()));
  if (response->index() != 1) co_return tl::unexpected(RpcFailure{"unexpected response variant"});
  co_return std::move(std::get<1>(*response));
}

}  // namespace corvane::integration::discovery

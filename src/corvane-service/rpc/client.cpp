#include "corvane-service/rpc/client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "corvane-service/rpc/frame.hpp"

namespace corvane::service::rpc {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
namespace enc = core::encoding;

enc::Decoded<ClientResponse> decode_client_response(std::span<const std::uint8_t> payload) {
  enc::compact::Reader r(payload);
  auto id = r.varint();
  if (!id) return tl::unexpected(std::move(id.error()));
  auto alternative = r.variant_index(2);
  if (!alternative) return tl::unexpected(std::move(alternative.error()));
  if (*alternative == 1) {
    auto e = enc::Codec<ServerError>::decode(r);
    if (!e) return tl::unexpected(std::move(e.error()));
    if (auto ok = r.finish(); !ok) return tl::unexpected(std::move(ok.error()));
    return ClientResponse{*id, std::move(*e)};
  }
  // Variants 13 to 16 answer a JSON value: keep the bytes after a success tag.
  const std::size_t variant_at = payload.size() - r.remaining();
  auto variant = r.variant_index(21);
  if (!variant) return tl::unexpected(std::move(variant.error()));
  if (*variant >= 13 && *variant <= 16) {
    auto tag = r.variant_index(2);
    if (!tag) return tl::unexpected(std::move(tag.error()));
    if (*tag == 0) {
      const std::size_t at = payload.size() - r.remaining();
      return ClientResponse{*id, RawJsonAnswer{*variant, {payload.begin() + static_cast<std::ptrdiff_t>(at), payload.end()}}};
    }
  }
  auto response = enc::from_compact<CorvaneRpcResponse>(payload.subspan(variant_at));
  if (!response) return tl::unexpected(std::move(response.error()));
  return ClientResponse{*id, std::move(*response)};
}

std::vector<std::uint8_t> request_frame(std::uint64_t id, const CorvaneRpcRequest& request, RelativeDeadline deadline,
                                        TraceContext trace) {
  std::vector<std::uint8_t> out;
  const ClientMessage message{RequestMessage{RequestContext{deadline, trace}, id, request}};
  (void)append_frame(out, message);
  return out;
}

struct RpcClient::Impl {
  asio::io_context io;
  tcp::socket socket{io};
};

RpcClient::RpcClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RpcClient::RpcClient(RpcClient&&) noexcept = default;
RpcClient& RpcClient::operator=(RpcClient&&) noexcept = default;
RpcClient::~RpcClient() = default;

tl::expected<RpcClient, std::string> RpcClient::connect(std::string_view ip, std::uint16_t port) {
  auto impl = std::make_unique<Impl>();
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(std::string(ip), ec);
  if (ec) return tl::unexpected("invalid address: " + ec.message());
  impl->socket.connect(tcp::endpoint(addr, port), ec);
  if (ec) return tl::unexpected("connect failed: " + ec.message());
  impl->socket.set_option(tcp::no_delay(true), ec);
  return RpcClient(std::move(impl));
}

tl::expected<std::uint64_t, std::string> RpcClient::send(const CorvaneRpcRequest& request,
                                                         std::chrono::nanoseconds deadline) {
  const std::uint64_t id = next_id_++;
  if (auto ok = send_with_id(id, request, deadline); !ok) return tl::unexpected(ok.error());
  return id;
}

tl::expected<void, std::string> RpcClient::send_with_id(std::uint64_t id, const CorvaneRpcRequest& request,
                                                        std::chrono::nanoseconds deadline) {
  const auto frame = request_frame(id, request, RelativeDeadline::from(deadline));
  if (frame.empty()) return tl::unexpected(std::string("request exceeds 8 MiB frame limit"));
  return send_raw(frame);
}

tl::expected<void, std::string> RpcClient::cancel(std::uint64_t id) {
  std::vector<std::uint8_t> out;
  (void)append_frame(out, ClientMessage{CancelMessage{TraceContext{}, id}});
  return send_raw(out);
}

tl::expected<void, std::string> RpcClient::send_raw(std::span<const std::uint8_t> bytes) {
  boost::system::error_code ec;
  asio::write(impl_->socket, asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec) return tl::unexpected("write failed: " + ec.message());
  return {};
}

tl::expected<ClientResponse, std::string> RpcClient::receive() {
  std::uint8_t header[kFrameHeaderSize];
  boost::system::error_code ec;
  const std::size_t got = asio::read(impl_->socket, asio::buffer(header), ec);
  if (ec == asio::error::eof && got == 0) return tl::unexpected(std::string("closed"));
  if (ec) return tl::unexpected("read failed: " + ec.message());
  const std::uint32_t len = read_frame_length(header);
  if (len > kMaxFramePayload) return tl::unexpected(std::string("frame exceeds 8 MiB"));
  std::vector<std::uint8_t> payload(len);
  asio::read(impl_->socket, asio::buffer(payload), ec);
  if (ec) return tl::unexpected("read failed: " + ec.message());
  auto response = decode_client_response(payload);
  if (!response) return tl::unexpected("undecodable response: " + response.error().to_string());
  return std::move(*response);
}

tl::expected<ClientResponse, std::string> RpcClient::call(const CorvaneRpcRequest& request) {
  auto id = send(request);
  if (!id) return tl::unexpected(id.error());
  for (;;) {
    auto response = receive();
    if (!response || response->id == *id) return response;
  }
}

void RpcClient::shutdown_send() {
  boost::system::error_code ec;
  impl_->socket.shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace corvane::service::rpc

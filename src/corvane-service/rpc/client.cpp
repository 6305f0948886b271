/*
 * A blocking client for the framed RPC protocol over one TCP connection. Requests are encoded into
 * a frame, then written whole; receiving reads a fixed header, then the payload it announces, and
 * decodes that through types that mirror the server's envelope. Sending and receiving are separate
 * steps, matched only by the request id, so several requests may be open at once. The one-step
 * call is built from the two and discards answers to other ids.
 */
#include "corvane-service/rpc/client.hpp"

#include <array>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "corvane-core/encoding/api.hpp"
#include "corvane-core/encoding/rest_of_message.hpp"
#include "corvane-core/encoding/variant_codec.hpp"
#include "corvane-service/rpc/frame.hpp"

namespace corvane::service::rpc {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
namespace enc = core::encoding;

// What a client reads where the server wrote a response envelope: the same
// operations, except that the value of a successful JSON answer, which
// carries no marks of its kind, stays as the bytes it came in.
namespace client_read {

template <class A>
struct AsRead {
  using type = A;
};
template <std::size_t I>
struct AsRead<Tagged<I, Outcome<WireJson>>> {
  using type = Tagged<I, Outcome<enc::RestOfMessage>>;
};
template <class V>
struct EachAsRead;
// Maps the server's variant one alternative at a time, so order and count stay equal and an
// operation added there is followed here.
template <class... A>
struct EachAsRead<std::variant<A...>> {
  using type = std::variant<typename AsRead<A>::type...>;
};

struct Response {
  EachAsRead<CorvaneRpcResponse::Variant>::type value;
};
using Outcome = std::variant<Response, ServerError>;
struct Envelope {
  std::uint64_t id = 0;
  Outcome outcome;
};

}  // namespace client_read
}  // namespace corvane::service::rpc

// Read in this file only, so their codecs are compiled here as they are used.
namespace corvane::core::encoding {

template <>
struct Variant<service::rpc::client_read::Response> {
  using T = service::rpc::client_read::Response;
  static constexpr std::string_view name = "CorvaneRpcResponse";
  static constexpr auto& names = service::rpc::kOperationNames;
  // Alternatives are told apart by position, so the order of the mirrored variant must remain the
  // server's.
  static constexpr Tagging tagging = Tagging::Index;
  static constexpr auto alternatives = service::rpc::TaggedValues<decltype(T::value)>::alternatives;
};
template <>
struct Variant<service::rpc::client_read::Outcome> {
  static constexpr std::string_view name = "ResponseOutcome";
  // In the order of the variant's alternatives: the response first, the server error second.
  // Swapping them in one place only would misread every answer.
  static constexpr std::array<std::string_view, 2> names = {"Response", "ServerError"};
  static constexpr Tagging tagging = Tagging::Index;
  static constexpr auto alternatives = each_newtype<service::rpc::client_read::Outcome>();
};
template <>
struct Record<service::rpc::client_read::Envelope> {
  using T = service::rpc::client_read::Envelope;
  static constexpr std::string_view name = "ResponseEnvelope";
  // The outcome must stay last: a successful JSON value takes all the bytes left in the message,
  // so a field placed after it would be swallowed.
  static constexpr auto fields = std::make_tuple(field("id", &T::id), field("outcome", &T::outcome));
};

}  // namespace corvane::core::encoding

namespace corvane::service::rpc {

namespace {

// One answer as the client hands it on: a successful JSON answer as its
// bytes, any other as the response it is.
template <std::size_t I, class V>
decltype(ClientResponse::body) answer_of(Tagged<I, V>& read) {
  if constexpr (std::is_same_v<V, Outcome<enc::RestOfMessage>>) {
    if (read.value) return RawJsonAnswer{I, std::move(read.value->bytes)};
    // A failed JSON operation is rebuilt under the server's own type, so errors of an operation
    // are found in a CorvaneRpcResponse whichever operation it was.
    return CorvaneRpcResponse::make<I>(Outcome<WireJson>(tl::unexpect, std::move(read.value.error())));
  } else {
    return CorvaneRpcResponse::make<I>(std::move(read.value));
  }
}

}  // namespace

enc::Decoded<ClientResponse> decode_client_response(std::span<const std::uint8_t> payload) {
  auto read = enc::from_compact<client_read::Envelope>(payload);
  if (!read) return tl::unexpected(std::move(read.error()));
  // With the server error ruled out here, the std::get below finds the only other alternative.
  if (auto* error = std::get_if<ServerError>(&read->outcome)) return ClientResponse{read->id, std::move(*error)};
  auto& response = std::get<client_read::Response>(read->outcome).value;
  // std::visit needs one return type for all alternatives, which the declared return type of
  // answer_of provides.
  return ClientResponse{read->id, std::visit([](auto& answer) { return answer_of(answer); }, response)};
}

std::vector<std::uint8_t> request_frame(std::uint64_t id, const CorvaneRpcRequest& request, RelativeDeadline deadline,
                                        TraceContext trace) {
  // Callers see no error value: send_with_id takes an empty result to mean that the request was
  // over the frame limit.
  std::vector<std::uint8_t> out;
  const ClientMessage message{RequestMessage{RequestContext{deadline, trace}, id, request}};
  (void)append_frame(out, message);
  return out;
}

// The context is declared before the socket that is built on it, and so outlives it. It is never
// run, as the socket is used only with blocking operations. Living on the heap, both stay in place
// when the client is moved.
struct RpcClient::Impl {
  asio::io_context io;
  tcp::socket socket{io};
};

RpcClient::RpcClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RpcClient::RpcClient(RpcClient&&) noexcept = default;
RpcClient& RpcClient::operator=(RpcClient&&) noexcept = default;
// The special members are defined here, where Impl is complete, as deleting it through unique_ptr
// requires. A moved-from client has no Impl and may only be assigned to or destroyed.
RpcClient::~RpcClient() = default;

tl::expected<RpcClient, std::string> RpcClient::connect(std::string_view ip, std::uint16_t port) {
  auto impl = std::make_unique<Impl>();
  boost::system::error_code ec;
  // Only a literal address is accepted; no host name is looked up.
  const auto addr = asio::ip::make_address(std::string(ip), ec);
  if (ec) return tl::unexpected("invalid address: " + ec.message());
  impl->socket.connect(tcp::endpoint(addr, port), ec);
  if (ec) return tl::unexpected("connect failed: " + ec.message());
  // Small frames go out without waiting to be merged. The outcome is not looked at: the connection
  // works without the option too.
  impl->socket.set_option(tcp::no_delay(true), ec);
  return RpcClient(std::move(impl));
}

tl::expected<std::uint64_t, std::string> RpcClient::send(const CorvaneRpcRequest& request,
                                                         std::chrono::nanoseconds deadline) {
  // The id is used up even if sending fails, so a later request never shares it with a failed one.
  const std::uint64_t id = next_id_++;
  if (auto ok = send_with_id(id, request, deadline); !ok) return tl::unexpected(ok.error());
  return id;
}

// The caller's id does not advance the counter of send, so mixing the two calls needs ids that do
// not collide.
tl::expected<void, std::string> RpcClient::send_with_id(std::uint64_t id, const CorvaneRpcRequest& request,
                                                        std::chrono::nanoseconds deadline) {
  const auto frame = request_frame(id, request, RelativeDeadline::from(deadline));
  if (frame.empty()) return tl::unexpected(std::string("request exceeds 8 MiB frame limit"));
  return send_raw(frame);
}

// Writes the message and does not wait; any answer that still arrives for this id has to be read
// by receive.
tl::expected<void, std::string> RpcClient::cancel(std::uint64_t id) {
  std::vector<std::uint8_t> out;
  (void)append_frame(out, ClientMessage{CancelMessage{TraceContext{}, id}});
  return send_raw(out);
}

tl::expected<void, std::string> RpcClient::send_raw(std::span<const std::uint8_t> bytes) {
  boost::system::error_code ec;
  // Returns once all bytes are written or an error occurs. After an error part of a frame may have
  // gone out, so the connection is no longer at a frame boundary.
  asio::write(impl_->socket, asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec) return tl::unexpected("write failed: " + ec.message());
  return {};
}

tl::expected<ClientResponse, std::string> RpcClient::receive() {
  std::uint8_t header[kFrameHeaderSize];
  boost::system::error_code ec;
  const std::size_t got = asio::read(impl_->socket, asio::buffer(header), ec);
  // An end of stream before any header byte is a close between frames. An end after, say, two
  // bytes is a frame cut short and reported as a failed read.
  if (ec == asio::error::eof && got == 0) return tl::unexpected(std::string("closed"));
  if (ec) return tl::unexpected("read failed: " + ec.message());
  const std::uint32_t len = read_frame_length(header);
  // Tested before the allocation, so a header cannot demand a huge buffer. A length of exactly the
  // limit passes. The payload of a refused frame stays unread, so the next receive would not start
  // at a header.
  if (len > kMaxFramePayload) return tl::unexpected(std::string("frame exceeds 8 MiB"));
  std::vector<std::uint8_t> payload(len);
  asio::read(impl_->socket, asio::buffer(payload), ec);
  if (ec) return tl::unexpected("read failed: " + ec.message());
  // The whole frame has been read by now, so after a decoding error the next receive still starts
  // at a header.
  auto response = decode_client_response(payload);
  if (!response) return tl::unexpected("undecodable response: " + response.error().to_string());
  return std::move(*response);
}

tl::expected<ClientResponse, std::string> RpcClient::call(const CorvaneRpcRequest& request) {
  auto id = send(request);
  if (!id) return tl::unexpected(id.error());
  for (;;) {
    auto response = receive();
    // Answers to other ids are dropped: with request 7 open and this one sent as 8, the answer to
    // 7 is lost if it comes first. Use it only when no other answer is awaited. A failed receive
    // ends the loop, but there is no time limit here.
    if (!response || response->id == *id) return response;
  }
}

// Closes the sending half only: answers still on their way can be received, while further sends
// fail.
void RpcClient::shutdown_send() {
  boost::system::error_code ec;
  impl_->socket.shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace corvane::service::rpc

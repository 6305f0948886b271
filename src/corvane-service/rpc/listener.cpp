#include "corvane-service/rpc/listener.hpp"

#include <algorithm>
#include <chrono>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "corvane-core/trace/task_executor.hpp"
#include "corvane-service/gate/method_gate.hpp"
#include "corvane-service/net/accept_backoff.hpp"
#include "corvane-service/net/connection_cap.hpp"
#include "corvane-service/rpc/frame.hpp"
#include "corvane-service/rpc/request_span.hpp"

// g++ 12 reports the coroutine frame's own sized operator delete as
// mismatched with the operator new that allocated the frame (a false
// positive on Asio's awaitable frames after inlining).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace corvane::service::rpc {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

tl::expected<ListenAddress, std::string> ListenAddress::parse(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return tl::unexpected(fmt::format("invalid socket address syntax: {}", text));
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return tl::unexpected(fmt::format("invalid socket address syntax: {}", text));
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(std::string(host), ec);
  if (ec || (addr.is_v6() && !text.starts_with('['))) {
    return tl::unexpected(fmt::format("invalid socket address syntax: {}", text));
  }
  unsigned value = 0;
  if (port.empty() || port.size() > 5) return tl::unexpected(fmt::format("invalid socket address syntax: {}", text));
  for (char c : port) {
    if (c < '0' || c > '9') return tl::unexpected(fmt::format("invalid socket address syntax: {}", text));
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return tl::unexpected(fmt::format("invalid socket address syntax: {}", text));
  return ListenAddress{std::string(host), static_cast<std::uint16_t>(value)};
}

std::string ListenAddress::to_string() const {
  return ip.find(':') != std::string::npos ? fmt::format("[{}]:{}", ip, port) : fmt::format("{}:{}", ip, port);
}

namespace {

std::string endpoint_text(const tcp::endpoint& ep) {
  return ListenAddress{ep.address().to_string(), ep.port()}.to_string();
}

constexpr std::size_t kResponseQueueLimit = 100;
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kMinRead = 4 * 1024;
constexpr std::string_view kReadFailure = "could not read from the transport";

// One connection: reads frames, runs each request to completion before the
// next is read, and answers in order.
//
// Invariants:
//   1. in_flight_ holds the identifiers accepted and not yet answered: at
//      most the request whose response waits in pending_;
//   2. a response is written only while its identifier is in in_flight_,
//      and removing it from in_flight_ (deadline, cancellation) discards it;
//   3. at most kResponseQueueLimit written responses wait in out_ before
//      they are flushed to the socket, so a client that stops reading stops
//      the connection rather than growing its memory.
//
// Confined to the connection's strand: nothing here is shared.
class Connection {
 public:
  Connection(tcp::socket socket, ServeCorvaneRpc serve, gate::ConnectionOrigin origin)
      : socket_(std::move(socket)), serve_(std::move(serve)), origin_(origin) {}

  asio::awaitable<void> run() {
    for (;;) {
      expire_deadlines();
      auto next = co_await next_request();
      if (!next) co_return;
      if (!queue_pending()) co_return;
      if (out_count_ >= kResponseQueueLimit && !co_await flush()) co_return;
      co_await run_request(std::move(**next));
    }
  }

 private:
  struct InFlight {
    Clock::time_point deadline;
    core::trace::Span span;  // the request's "RPC" span
  };

  void expire_deadlines() {
    const auto now = Clock::now();
    for (auto it = in_flight_.begin(); it != in_flight_.end();) {
      if (it->second.deadline <= now) {
        const core::trace::Entered entered(it->second.span);
        spdlog::error("DeadlineExceeded");
        it = in_flight_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Reads frames until a request to run is found. Nothing when the
  // connection has ended (cleanly or not).
  asio::awaitable<std::optional<std::optional<RequestMessage>>> next_request() {
    for (;;) {
      switch (in_.next()) {
        case FrameBuffer::State::TooLarge: fail(kReadFailure); co_return std::nullopt;
        case FrameBuffer::State::Frame: {
          auto message = core::encoding::from_compact<ClientMessage>(in_.payload());
          in_.consume();
          if (!message) {
            spdlog::debug("undecodable client message: {}", message.error().to_string());
            fail(kReadFailure);
            co_return std::nullopt;
          }
          if (auto* request = std::get_if<RequestMessage>(&message->value)) {
            if (accept(*request)) co_return std::optional<RequestMessage>(std::move(*request));
          } else {
            cancel(std::get<CancelMessage>(message->value));
          }
          continue;
        }
        case FrameBuffer::State::NeedMore: break;
      }
      boost::system::error_code ec;
      std::size_t ready = eof_ ? 0 : socket_.available(ec);
      if (!ready) {
        // Nothing more is waiting: answer what is finished before waiting.
        if (!queue_pending() || !co_await flush()) co_return std::nullopt;
        if (eof_) {
          if (in_.buffered() != 0) {
            fail(kReadFailure);
          } else {
            close();
          }
          co_return std::nullopt;
        }
        // An idle connection holds no buffers while it waits.
        in_.release_if_empty();
        if (out_.capacity() > kReadChunk) out_ = {};
        auto [wait_ec] = co_await socket_.async_wait(tcp::socket::wait_read, kTuple);
        if (wait_ec) {
          fail(kReadFailure);
          co_return std::nullopt;
        }
        ready = socket_.available(ec);
      }
      auto area = in_.prepare(std::clamp(ready, kMinRead, kReadChunk));
      auto [read_ec, n] = co_await socket_.async_read_some(asio::buffer(area), kTuple);
      if (read_ec == asio::error::eof) {
        eof_ = true;
      } else if (read_ec) {
        fail(kReadFailure);
        co_return std::nullopt;
      }
      in_.commit(n);
    }
  }

  // Enters a request in the table; false for a duplicate identifier.
  bool accept(const RequestMessage& request) {
    auto span = open_request_span(request.context);
    const core::trace::Entered entered(span);
    spdlog::info("ReceiveRequest");
    if (in_flight_.contains(request.id)) {
      spdlog::trace("DuplicateRequest");
      return false;
    }
    in_flight_.emplace(request.id, InFlight{request.context.deadline.after(Clock::now()), std::move(span)});
    spdlog::info("BeginRequest");
    return true;
  }

  void cancel(const CancelMessage& cancel) {
    if (auto it = in_flight_.find(cancel.id); it != in_flight_.end()) {
      const core::trace::Entered entered(it->second.span);
      spdlog::info("ReceiveCancel");
      in_flight_.erase(it);
    } else {
      spdlog::trace("Received cancellation, but response handler is already complete. rpc.trace_id={}",
                    trace_id_text(cancel.trace.trace_id));
    }
  }

  // The request's span stays entered while it runs: the connection's task
  // has a span stack of its own (see serve_connection).
  asio::awaitable<void> run_request(RequestMessage request) {
    core::trace::Span span;
    if (auto it = in_flight_.find(request.id); it != in_flight_.end()) span = it->second.span;
    span.record("otel.name", std::string(method_name(request.message)));
    const core::trace::Entered entered(span);
    const CallContext context{request.context, origin_};
    CorvaneRpcResponse response = co_await serve_.serve(context, std::move(request.message));
    spdlog::info("CompleteRequest");
    pending_ = ResponseEnvelope{request.id, std::move(response)};
    spdlog::info("BufferResponse");
  }

  // Moves the finished response into the outgoing bytes if its request is
  // still in flight, else drops it. An answer too large for a frame is
  // replaced by the variant's internal error.
  bool queue_pending() {
    if (!pending_) return true;
    ResponseEnvelope envelope = std::move(*pending_);
    pending_.reset();
    const auto found = in_flight_.find(envelope.id);
    if (found == in_flight_.end()) return true;
    const core::trace::Span span = std::move(found->second.span);
    in_flight_.erase(found);
    if (!append_frame(out_, envelope)) {
      auto& response = std::get<CorvaneRpcResponse>(envelope.outcome);
      response = CorvaneRpcResponse::failure(response.index(),
                                             RpcError::internal("response exceeds 8 MiB frame limit"));
      if (!append_frame(out_, envelope)) {
        fail("could not write to the transport");
        return false;
      }
    }
    ++out_count_;
    const core::trace::Entered entered(span);
    spdlog::info("SendResponse");
    return true;
  }

  asio::awaitable<bool> flush() {
    if (out_.empty()) co_return true;
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(out_), kTuple);
    (void)n;
    out_.clear();
    out_count_ = 0;
    if (ec) {
      fail("could not flush the transport");
      co_return false;
    }
    co_return true;
  }

  void fail(std::string_view what) {
    spdlog::warn("Requests stream errored out: {}", what);
    close();
  }

  void close() {
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

  tcp::socket socket_;
  ServeCorvaneRpc serve_;
  gate::ConnectionOrigin origin_;
  FrameBuffer in_;
  bool eof_ = false;
  std::unordered_map<std::uint64_t, InFlight> in_flight_;
  std::optional<ResponseEnvelope> pending_;
  std::vector<std::uint8_t> out_;
  std::size_t out_count_ = 0;
};

asio::awaitable<void> serve_connection(tcp::socket socket, ServeCorvaneRpc serve, gate::ConnectionOrigin origin) {
  Connection connection(std::move(socket), std::move(serve), origin);
  co_await connection.run();
}

// Serves an accepted connection in a task of its own on its strand, holding
// one of the listener's slots for its whole life; closes it at once when the
// listener is at its cap.
void start_connection(tcp::socket socket, const ServeCorvaneRpc& serve, net::ConnectionCap& cap) {
  auto slot = cap.try_take();
  if (!slot) {
    if (cap.first_refusal()) spdlog::warn("rpc refusing connections: {} connections are open", cap.limit());
    boost::system::error_code ignored;
    socket.close(ignored);
    return;
  }
  boost::system::error_code peer_ec;
  const auto peer = socket.remote_endpoint(peer_ec);
  const auto origin = peer_ec ? gate::ConnectionOrigin::Remote : gate::origin_of_peer(peer.address().to_string());
  // Each connection's task carries its requests' spans only while it runs.
  auto strand = core::trace::task_executor(socket.get_executor());
  asio::co_spawn(
      strand,
      [](tcp::socket s, ServeCorvaneRpc sv, gate::ConnectionOrigin o, net::ConnectionCap::Slot) -> asio::awaitable<void> {
        co_await serve_connection(std::move(s), std::move(sv), o);
      }(std::move(socket), serve, origin, std::move(*slot)),
      [](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          spdlog::error("rpc connection task failed: {}", ex.what());
        } catch (...) {
          spdlog::error("rpc connection task failed");
        }
      });
}

}  // namespace

asio::awaitable<tl::expected<void, error::ServiceError>> run_rpc_server(
    CorvaneServer server, ListenAddress address, ShutdownWatch shutdown,
    std::function<void(const std::string&)> on_listening) {
  using error::ServiceError;
  auto executor = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(address.ip, ec);
  if (ec) co_return tl::unexpected(ServiceError::internal(fmt::format("rpc bind failed: {}", ec.message())));
  // With the gate enforced the service is meant for this host's own
  // callers; the typed RPC, which the gate does not guard, stays on loopback.
  if (server.gate_enforced() && !gate::is_loopback_address(address.ip)) {
    spdlog::error("rpc server refuses to bind {}: the method gate is enforced and the typed RPC listens on loopback only",
                  address.to_string());
    co_return tl::unexpected(ServiceError::internal(
        fmt::format("rpc bind failed: {} is not a loopback address and the method gate is enforced", address.ip)));
  }
  const tcp::endpoint endpoint(ip, address.port);
  auto acceptor = std::make_shared<tcp::acceptor>(executor);
  if (acceptor->open(endpoint.protocol(), ec); !ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return tl::unexpected(ServiceError::internal(fmt::format("rpc bind failed: {}", ec.message())));

  std::string local = "unknown";
  if (auto ep = acceptor->local_endpoint(ec); !ec) {
    local = endpoint_text(ep);
  } else {
    co_return tl::unexpected(ServiceError::internal(fmt::format("rpc listen_on failed: {}", ec.message())));
  }
  spdlog::info("Corvane rpc server listening on {}", local);
  if (on_listening) on_listening(local);

  const auto subscription = shutdown.on_fire([acceptor] {
    asio::post(acceptor->get_executor(), [acceptor] {
      boost::system::error_code ignored;
      acceptor->close(ignored);
    });
  });
  const ServeCorvaneRpc serve(std::move(server));
  net::AcceptBackoff backoff;
  net::ConnectionCap cap;
  asio::steady_timer pause(executor);
  while (!shutdown.fired()) {
    std::string failure;
    try {
      auto [accept_ec, socket] = co_await acceptor->async_accept(asio::make_strand(executor), kTuple);
      if (shutdown.fired()) break;
      if (accept_ec) {
        failure = accept_ec.message();
      } else {
        backoff.succeeded();
        start_connection(std::move(socket), serve, cap);
      }
    } catch (const std::exception& e) {
      // Setting up what an accept needs can throw when no descriptor is left.
      failure = e.what();
    }
    if (!failure.empty()) {
      spdlog::warn("Failed to accept connection: {}", failure);
      pause.expires_after(backoff.failed());
      co_await pause.async_wait(kTuple);
    }
  }
  shutdown.forget(subscription);
  spdlog::info("rpc server shutting down");
  acceptor->close(ec);
  co_return tl::expected<void, ServiceError>{};
}

asio::awaitable<void> rpc_server_task(app::AppState state, ListenAddress address, ShutdownWatch shutdown,
                                      asio::any_io_executor blocking_pool) {
  spdlog::info("rpc server starting on {}", address.to_string());
  auto server = CorvaneServer::from_app_state(state, std::move(blocking_pool));
  auto result = co_await run_rpc_server(std::move(server), std::move(address), std::move(shutdown));
  if (!result) spdlog::error("rpc server error: {}", result.error().to_string());
}

}  // namespace corvane::service::rpc

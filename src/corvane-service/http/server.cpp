#include "corvane-service/http/server.hpp"

// g++ 12 reports the coroutine frame's own sized operator delete as
// mismatched with the operator new that allocated the frame (a false
// positive on Asio's awaitable frames after inlining).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <spdlog/spdlog.h>

#include "corvane-core/trace/task_executor.hpp"
#include "corvane-service/gate/method_gate.hpp"
#include "corvane-service/http/extract.hpp"

namespace corvane::service::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

Method method_of(bhttp::verb v) {
  switch (v) {
    case bhttp::verb::get: return Method::Get;
    case bhttp::verb::head: return Method::Head;
    case bhttp::verb::post: return Method::Post;
    case bhttp::verb::put: return Method::Put;
    case bhttp::verb::delete_: return Method::Delete;
    case bhttp::verb::patch: return Method::Patch;
    case bhttp::verb::options: return Method::Options;
    default: return Method::Other;
  }
}

Request to_request(bhttp::request<bhttp::string_body>&& msg) {
  Request r;
  r.method = method_of(msg.method());
  r.method_text = std::string(msg.method_string());
  r.target = std::string(msg.target());
  r.split_target();
  r.version = msg.version();
  if (auto it = msg.find(bhttp::field::content_type); it != msg.end()) r.content_type = std::string(it->value());
  if (auto it = msg.find(bhttp::field::authorization); it != msg.end()) r.authorization = std::string(it->value());
  if (auto it = msg.find(bhttp::field::origin); it != msg.end()) {
    r.origin = std::string(it->value());
    r.has_origin = true;
  }
  r.body = std::move(msg.body());
  return r;
}

bhttp::response<bhttp::string_body> to_message(Response&& res, unsigned version, bool keep_alive) {
  bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(res.status), version};
  if (!res.content_type.empty()) out.set(bhttp::field::content_type, res.content_type);
  for (auto& [name, value] : res.headers) out.insert(name, value);
  out.body() = std::move(res.body);
  out.keep_alive(keep_alive);
  out.prepare_payload();
  return out;
}

}  // namespace

struct HttpServer::Impl {
  // One connection: its stream and whether it is waiting for a request.
  struct Session {
    explicit Session(tcp::socket s) : stream(std::move(s)) {}
    beast::tcp_stream stream;
    bool reading = false;  // touched only on the connection's own context
  };

  Impl(std::shared_ptr<const Router> r, ServerOptions o) : router(std::move(r)), options(o) {
    for (unsigned i = 0; i < std::max(1u, o.threads); ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
  }

  // The context of the next connection, round robin.
  asio::io_context& next_context() { return *contexts[next++ % contexts.size()]; }

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(std::shared_ptr<Session> session);

  void add(const std::shared_ptr<Session>& s) {
    std::lock_guard lock(mu);
    sessions.emplace(s.get(), s);
  }
  void remove(Session* s) {
    std::lock_guard lock(mu);
    sessions.erase(s);
    if (sessions.empty()) drained.notify_all();
  }

  std::shared_ptr<const Router> router;
  ServerOptions options;
  // One single-threaded context per worker thread: a connection lives on
  // one of them for its whole life, so its handlers never run at once and
  // need no strand. The acceptor lives on the first.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::size_t next = 0;  // used by the accept loop only
  std::optional<tcp::acceptor> acceptor;
  std::vector<std::thread> threads;
  std::atomic<bool> stopping{false};
  bool stopped = false;  // shutdown() ran; guarded by the caller

  std::mutex mu;
  std::condition_variable drained;
  // Constant after construction: nothing. Below is protected by mu.
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
};

asio::awaitable<void> HttpServer::Impl::accept_loop() {
  while (!stopping.load()) {
    auto [ec, socket] = co_await acceptor->async_accept(next_context(), kTuple);
    if (stopping.load()) break;
    if (ec) {
      // Running out of descriptors and similar: pause, then keep accepting.
      spdlog::warn("http: accept failed: {}", ec.message());
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
      (void)co_await pause.async_wait(kTuple);
      continue;
    }
    // Answers go out at once rather than waiting to be coalesced.
    beast::error_code nodelay_ec;
    socket.set_option(tcp::no_delay(true), nodelay_ec);
    auto session = std::make_shared<Session>(std::move(socket));
    add(session);
    // The connection's task carries its requests' spans only while it runs.
    auto executor = core::trace::task_executor(session->stream.get_executor());
    asio::co_spawn(executor, serve(session), [this, raw = session.get()](std::exception_ptr e) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          spdlog::error("http: connection failed: {}", ex.what());
        }
      }
      remove(raw);
    });
  }
}

asio::awaitable<void> HttpServer::Impl::serve(std::shared_ptr<Session> session) {
  auto& stream = session->stream;
  beast::flat_buffer buffer;
  // Where the connection came from, as the accepted socket sees it.
  beast::error_code peer_ec;
  const auto peer = stream.socket().remote_endpoint(peer_ec);
  const bool peer_loopback = !peer_ec && gate::is_loopback_address(peer.address().to_string());
  while (!stopping.load()) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(kBodyLimit);
    stream.expires_after(options.read_timeout);
    session->reading = true;
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, kTuple);
    session->reading = false;
    if (ec == bhttp::error::body_limit) {
      auto res = Response::text(413, "Failed to buffer the request body: length limit exceeded");
      auto msg = to_message(std::move(res), parser.get().version(), false);
      stream.expires_after(options.write_timeout);
      (void)co_await bhttp::async_write(stream, msg, kTuple);
      // The client may still be sending the body: read and drop what comes
      // (bounded in bytes and time) so that closing does not reset the
      // connection before the client has read the answer.
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      stream.expires_after(options.read_timeout);
      std::size_t drained = 0;
      while (drained < 2 * kBodyLimit) {
        auto [rec, got] = co_await stream.async_read_some(buffer.prepare(64 * 1024), kTuple);
        if (rec) break;
        drained += got;
      }
      break;
    }
    if (ec) break;  // closed, timed out, cancelled by shutdown, or not HTTP

    const unsigned version = parser.get().version();
    const bool client_keep_alive = parser.get().keep_alive();
    Request request = to_request(parser.release());
    request.peer_loopback = peer_loopback;
    Response response = co_await router->handle(request);
    const bool keep_alive = client_keep_alive && !stopping.load();
    auto msg = to_message(std::move(response), version, keep_alive);
    stream.expires_after(options.write_timeout);
    auto [wec, wn] = co_await bhttp::async_write(stream, msg, kTuple);
    if (wec || !keep_alive) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
}

HttpServer::HttpServer(std::shared_ptr<const Router> router, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(router), options)) {}

HttpServer::~HttpServer() { shutdown(); }

tl::expected<std::uint16_t, std::string> HttpServer::start(std::string_view address, std::uint16_t port) {
  auto bound = bind(address, port);
  if (bound) serve();
  return bound;
}

tl::expected<std::uint16_t, std::string> HttpServer::bind(std::string_view address, std::uint16_t port) {
  beast::error_code ec;
  const auto ip = asio::ip::make_address(std::string(address), ec);
  if (ec) return tl::unexpected("invalid address " + std::string(address) + ": " + ec.message());
  tcp::acceptor acceptor(*impl_->contexts.front());
  const tcp::endpoint endpoint(ip, port);
  if (acceptor.open(endpoint.protocol(), ec); ec) return tl::unexpected(ec.message());
  if (acceptor.set_option(asio::socket_base::reuse_address(true), ec); ec) return tl::unexpected(ec.message());
  if (acceptor.bind(endpoint, ec); ec) return tl::unexpected(ec.message());
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return tl::unexpected(ec.message());
  const std::uint16_t bound = acceptor.local_endpoint().port();
  impl_->acceptor.emplace(std::move(acceptor));
  return bound;
}

void HttpServer::serve() {
  if (!impl_->acceptor || !impl_->threads.empty() || impl_->stopped) return;
  asio::co_spawn(*impl_->contexts.front(), impl_->accept_loop(), asio::detached);
  for (auto& context : impl_->contexts) {
    impl_->threads.emplace_back([&context] {
      auto work = asio::make_work_guard(*context);
      context->run();
    });
  }
}

void HttpServer::shutdown() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->stopping.store(true);
  if (impl_->acceptor) {
    asio::post(*impl_->contexts.front(), [this] {
      beast::error_code ignored;
      impl_->acceptor->close(ignored);
    });
  }
  // Idle connections are closed at once; a connection handling a request
  // finishes it and then closes.
  {
    std::lock_guard lock(impl_->mu);
    for (auto& [raw, weak] : impl_->sessions) {
      if (auto s = weak.lock()) {
        asio::post(s->stream.get_executor(), [s] {
          if (s->reading) s->stream.cancel();
        });
      }
    }
  }
  {
    std::unique_lock lock(impl_->mu);
    impl_->drained.wait_for(lock, impl_->options.drain_timeout, [this] { return impl_->sessions.empty(); });
  }
  for (auto& context : impl_->contexts) context->stop();
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
  // No thread runs the contexts now. The acceptor's close posted above may
  // not have run before its context stopped (the connections can drain
  // first), and a connection that outlived the drain is still open: close
  // both here, so that no client waits on a listener that never accepts or
  // on a connection that never answers.
  beast::error_code ignored;
  if (impl_->acceptor) impl_->acceptor->close(ignored);
  std::lock_guard lock(impl_->mu);
  for (auto& [raw, weak] : impl_->sessions) {
    if (auto s = weak.lock()) s->stream.socket().close(ignored);
  }
}

}  // namespace corvane::service::http

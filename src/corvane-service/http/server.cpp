#include "corvane-service/http/server.hpp"

// g++ 12 reports the coroutine frame's own sized operator delete as
// mismatched with the operator new that allocated the frame (a false
// positive on Asio's awaitable frames after inlining).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <array>
#include <atomic>
#include <chrono>
#include <tuple>
#include <cerrno>
#include <optional>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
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
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "corvane-core/trace/task_executor.hpp"
#include "corvane-service/backend/jobs_in_flight.hpp"
#include "corvane-service/gate/method_gate.hpp"
#include "corvane-service/http/extract.hpp"
#include "corvane-service/net/accept_backoff.hpp"
#include "corvane-service/net/connection_cap.hpp"
#include "corvane-core/encoding/json_footprint.hpp"
#include "corvane-service/net/answer_memory.hpp"
#include "corvane-service/net/connection_memory.hpp"
#include "corvane-service/net/run_guarded.hpp"
#include "corvane-service/net/unsent_limit.hpp"

namespace corvane::service::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// What the read buffer of a connection may hold: the request head (at most
// kHeaderLimit), a chunked body's trailer section, and bytes the client sent
// ahead. Body bytes pass through it and are not counted. A trailer that does
// not fit ends the read with buffer_overflow before the parser stores any of
// its fields (a field over 64 KiB would otherwise throw inside the parser).
constexpr std::size_t kReadBufferLimit = 2 * kHeaderLimit;

using Clock = std::chrono::steady_clock;

// The request parser, bounding the fields of a head (and of a chunked
// body's trailer) in number as well as in bytes: each field costs the
// parser an allocation of its own beside its text, so a head of many tiny
// fields would hold many times its bytes.
class RequestParser final : public bhttp::parser<true, bhttp::string_body> {
 private:
  void on_field_impl(bhttp::field name, beast::string_view name_string, beast::string_view value,
                     beast::error_code& ec) override {
    if (++fields_ > kFieldLimit) {
      ec = bhttp::error::header_limit;
      return;
    }
    get().insert(name, name_string, value);
  }
  std::size_t fields_ = 0;
};

// Whether the connection has failed (reset by the peer, for one). A peer
// that has only closed its sending side (end of stream) is still there and
// reads its answer, as is one with data waiting (a pipelined request).
bool peer_gone(tcp::socket& socket) {
  char probe = 0;
  const auto got = ::recv(socket.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  if (got >= 0) return false;
  return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

// Writes `msg` in the pieces the client takes, the time limit restarting
// with each: a client that keeps reading, however slowly, gets all of it;
// one that takes nothing for `limit` has its connection closed.
asio::awaitable<beast::error_code> write_message(beast::tcp_stream& stream, bhttp::response<bhttp::string_body>& msg,
                                                 std::chrono::milliseconds limit) {
  bhttp::response_serializer<bhttp::string_body> serializer(msg);
  while (!serializer.is_done()) {
    stream.expires_after(limit);
    auto [ec, n] = co_await bhttp::async_write_some(stream, serializer, kTuple);
    if (ec) co_return ec;
  }
  co_return beast::error_code{};
}

void log_failure(std::string_view what, std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& ex) {
    spdlog::error("http: {}: {}", what, ex.what());
  } catch (...) {
    spdlog::error("http: {}", what);
  }
}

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

// Keeps `contexts` for the rest of the process, never to be freed (see
// ~HttpServer): in a list of its own, so that they stay reachable.
void keep_for_the_process(std::vector<std::unique_ptr<asio::io_context>>& contexts) {
  static auto* mu = new std::mutex;
  static auto* kept = new std::vector<std::unique_ptr<asio::io_context>>;
  const std::lock_guard lock(*mu);
  for (auto& context : contexts) kept->push_back(std::move(context));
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
    Session(tcp::socket s, net::ConnectionCap::Slot held, std::shared_ptr<net::MemoryBudget> budget)
        : stream(std::move(s)), slot(std::move(held)), memory(std::make_shared<net::ConnectionMemory>(std::move(budget))) {}
    beast::tcp_stream stream;
    net::ConnectionCap::Slot slot;  // the connection's place under the cap
    // What the connection holds of its requests and answers.
    const std::shared_ptr<net::ConnectionMemory> memory;
    bool reading = false;  // touched only on the connection's own context
    // Ends a wait for the memory budget at shutdown; touched only on the
    // connection's own context.
    asio::cancellation_signal budget_wait;
  };

  Impl(std::shared_ptr<const Router> r, ServerOptions o)
      : router(std::move(r)),
        options(with_budget(std::move(o))),
        cap(std::min(options.max_connections,
                     net::memory_connection_cap(options.memory->limit(), kConnectionOutsideBudget))) {
    for (unsigned i = 0; i < std::max(1u, options.threads); ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
  }

  static ServerOptions with_budget(ServerOptions o) {
    o.memory = net::budget_or_default(std::move(o.memory));
    return o;
  }

  // The context of the next connection, round robin.
  asio::io_context& next_context() { return *contexts[next++ % contexts.size()]; }

  asio::awaitable<void> accept_loop();
  void start_session(tcp::socket socket);
  asio::awaitable<void> serve(std::shared_ptr<Session> session);
  // Waits until the session's connection may hold `bytes` more, within
  // `deadline`; a shutdown ends the wait (Cancelled).
  asio::awaitable<tl::expected<void, net::BudgetRefusal>> wait_for_memory(Session& session, std::size_t bytes,
                                                                          Clock::time_point deadline);
  // Answers `response` with "Connection: close" and drops what the client
  // still sends, up to a bound.
  asio::awaitable<void> refuse(beast::tcp_stream& stream, Response response, unsigned version);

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
  net::ConnectionCap cap;  // the open connections, shared with their tasks
  std::optional<tcp::acceptor> acceptor;
  std::vector<std::thread> threads;
  std::atomic<bool> stopping{false};
  bool stopped = false;  // shutdown() ran; guarded by the caller
  // wait_for_jobs() ran, and found a job still to answer to a context when
  // its time ran out; guarded by the caller.
  bool jobs_waited = false;
  bool jobs_left = false;

  mutable std::mutex mu;
  std::condition_variable drained;
  // Constant after construction: nothing. Below is protected by mu.
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
};

asio::awaitable<void> HttpServer::Impl::accept_loop() {
  net::AcceptBackoff backoff;
  while (!stopping.load()) {
    // Accepting onto a context whose reactor is not yet set up may throw
    // (no descriptor left for it): taken like an accept error.
    std::string failure;
    try {
      auto [ec, socket] = co_await acceptor->async_accept(next_context(), kTuple);
      if (stopping.load()) break;
      if (ec) {
        failure = ec.message();
      } else {
        backoff.succeeded();
        start_session(std::move(socket));
      }
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) {
      // Out of descriptors and the like: pause, then keep accepting.
      spdlog::warn("http: accept failed: {}", failure);
      asio::steady_timer pause(co_await asio::this_coro::executor, backoff.failed());
      (void)co_await pause.async_wait(kTuple);
    }
  }
}

void HttpServer::Impl::start_session(tcp::socket socket) {
  auto slot = cap.try_take();
  beast::error_code ignored;
  if (!slot) {
    if (cap.first_refusal()) {
      spdlog::warn("http: refusing connections: {} connections are open", cap.limit());
    }
    socket.close(ignored);
    return;
  }
  // Answers go out at once rather than waiting to be coalesced.
  socket.set_option(tcp::no_delay(true), ignored);
  net::limit_unsent(socket);
  auto session = std::make_shared<Session>(std::move(socket), std::move(*slot), options.memory);
  add(session);
  // The connection's task carries its requests' spans only while it runs.
  auto executor = core::trace::task_executor(session->stream.get_executor());
  asio::co_spawn(executor, serve(session), [this, raw = session.get()](std::exception_ptr e) {
    if (e) log_failure("connection failed", std::move(e));
    remove(raw);
  });
}

asio::awaitable<tl::expected<void, net::BudgetRefusal>> HttpServer::Impl::wait_for_memory(Session& session,
                                                                                          std::size_t bytes,
                                                                                          Clock::time_point deadline) {
  if (session.memory->hold_now(bytes)) co_return tl::expected<void, net::BudgetRefusal>{};
  // Checked on the connection's own context, where shutdown's cancel runs
  // too: a shutdown that began before the wait is seen here, one that
  // begins during it finds the wait's slot connected.
  if (stopping.load()) co_return tl::unexpected(net::BudgetRefusal::Cancelled);
  co_return co_await asio::co_spawn(co_await asio::this_coro::executor, session.memory->wait_for(bytes, deadline),
                                    asio::bind_cancellation_slot(session.budget_wait.slot(), asio::use_awaitable));
}

asio::awaitable<void> HttpServer::Impl::serve(std::shared_ptr<Session> session) {
  auto& stream = session->stream;
  auto& memory = *session->memory;
  beast::flat_buffer buffer(kReadBufferLimit);
  // Where the connection came from, as the accepted socket sees it.
  beast::error_code peer_ec;
  const auto peer = stream.socket().remote_endpoint(peer_ec);
  const bool peer_loopback = !peer_ec && gate::is_loopback_address(peer.address().to_string());
  while (!stopping.load()) {
    RequestParser parser;
    parser.body_limit(kBodyLimit);
    parser.header_limit(static_cast<std::uint32_t>(kHeaderLimit));
    stream.expires_after(options.read_timeout);
    const auto read_deadline = Clock::now() + options.read_timeout;
    session->reading = true;
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, kTuple);
    // A body is read only once the connection may hold it: its announced
    // length, or for a chunked body the most it may grow to. Reading pauses
    // meanwhile, within the read's time limit. A refusal is answered before
    // the body is read (413 when the body alone is more than the budget, 503
    // "busy" otherwise), and the connection is then closed; a wait that
    // begins after the read's time has run out is the client's doing, and
    // closes the connection as a read past its time limit does.
    std::optional<Response> refused;
    if (!ec && !parser.is_done()) {
      const std::size_t body = parser.content_length() ? static_cast<std::size_t>(*parser.content_length()) : kBodyLimit;
      const bool late = Clock::now() >= read_deadline;
      if (auto room = co_await wait_for_memory(*session, body, read_deadline); !room) {
        session->reading = false;
        if (room.error() == net::BudgetRefusal::Cancelled || (room.error() == net::BudgetRefusal::TimedOut && late)) {
          break;
        }
        // Too large: what the connection would draw with it, past the
        // whole budget.
        Response refusal = room.error() == net::BudgetRefusal::TooLarge
                               ? Response::text(413, fmt::format("Reading the request body needs {} bytes of memory, "
                                                                 "more than the server's budget of {}",
                                                                 memory.drawn_with(body), memory.budget().limit()))
                               : busy_response();
        co_await refuse(stream, std::move(refusal), parser.get().version());
        break;
      }
      if (stopping.load()) break;
      std::tie(ec, n) = co_await bhttp::async_read(stream, buffer, parser, kTuple);
    }
    session->reading = false;
    if (ec == bhttp::error::body_limit) {
      co_await refuse(stream, Response::text(413, "Failed to buffer the request body: length limit exceeded"),
                      parser.get().version());
      break;
    }
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
      co_await refuse(stream, Response::text(431, "Request header fields too large"), parser.get().version());
      break;
    }
    if (ec) break;  // closed, timed out, cancelled by shutdown, or not HTTP

    // Before the body is parsed the connection waits for its parsed form:
    // what parsing it builds, and a record read from it, at most as much.
    // One too large for the budget is refused with nothing built, and one
    // the budget makes no room for (the request came in time, so a wait
    // that runs out of it is the server's doing) is answered "busy"; the
    // request was read whole, so the connection goes on.
    const std::string& text = parser.get().body();
    const std::size_t parsed = text.size() > net::kShortText ? 2 * core::encoding::parsed_json_footprint(text) : 0;
    if (auto room = co_await wait_for_memory(*session, parsed, read_deadline); !room) {
      if (room.error() == net::BudgetRefusal::Cancelled) break;  // shutdown
      if (room.error() == net::BudgetRefusal::TooLarge) {
        refused = Response::text(413, fmt::format("Parsing the request body needs {} bytes of memory, more than the "
                                                  "server's budget of {}",
                                                  memory.drawn_with(parsed), memory.budget().limit()));
      } else {
        refused = busy_response();
      }
    }

    const unsigned version = parser.get().version();
    const bool client_keep_alive = parser.get().keep_alive();
    Request request = to_request(parser.release());
    request.peer_loopback = peer_loopback;
    // Reading the failure clears it from the socket: once seen, it stays.
    bool failed = false;
    request.peer_gone = [&socket = stream.socket(), &failed] { return failed = failed || peer_gone(socket); };
    request.memory = session->memory;
    request.parsed = parsed;
    std::optional<Response> response = std::move(refused);
    if (!response) {
      try {
        response = co_await router->handle(request);
      } catch (...) {
        log_failure("request failed", std::current_exception());
      }
    }
    if (!response) response = Response::text(500, "Internal Server Error");
    // What is held now is the answer's text alone, until it is written: an
    // answer its handler built without drawing (a small one) is taken now.
    // The body's storage goes first (assigning an empty string to it would
    // keep its capacity, held and no longer counted while the answer is
    // written).
    std::string().swap(request.body);
    const std::size_t answer = response->body.capacity();
    memory.shrink_to(answer);
    if (memory.holds() < answer && !memory.try_grow(answer - memory.holds())) {
      response = busy_response();
      memory.shrink_to(0);
    }
    const bool keep_alive = client_keep_alive && !stopping.load();
    beast::error_code wec;
    {
      auto msg = to_message(std::move(*response), version, keep_alive);
      wec = co_await write_message(stream, msg, options.write_timeout);
    }
    // The answer's text is gone before the budget stops counting it.
    memory.shrink_to(0);
    if (wec || !keep_alive) break;
  }
  memory.shrink_to(0);
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
}

asio::awaitable<void> HttpServer::Impl::refuse(beast::tcp_stream& stream, Response response, unsigned version) {
  auto msg = to_message(std::move(response), version, false);
  (void)co_await write_message(stream, msg, options.write_timeout);
  // The client may still be sending: read and drop what comes (bounded in
  // bytes and time) so that closing does not reset the connection before
  // the client has read the answer.
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(options.read_timeout);
  std::array<char, 16 * 1024> sink{};
  std::size_t drained = 0;
  while (drained < 2 * kBodyLimit) {
    auto [rec, got] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
    if (rec) break;
    drained += got;
  }
}

HttpServer::HttpServer(std::shared_ptr<const Router> router, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(router), options)) {}

HttpServer::~HttpServer() {
  shutdown();
  // A connection that outlived the drain may be awaiting a pool job, which
  // hands its result to the connection's context from the pool: the
  // contexts stay until no job answers to them.
  if (!impl_->jobs_waited) (void)wait_for_jobs(Clock::now() + impl_->options.jobs_timeout);
  if (impl_->jobs_left) {
    // A store that stopped answering: its job would post to freed memory
    // once it ends. The contexts, with the connections suspended on them,
    // are kept for the rest of the process instead, on purpose; no thread
    // runs them any more, so what the job posts is never run. Only the end
    // of the process comes here (or a test that means to).
    keep_for_the_process(impl_->contexts);
  }
}

bool HttpServer::wait_for_jobs(Clock::time_point deadline) {
  shutdown();
  bool none = true;
  for (const auto& context : impl_->contexts) none = backend::wait_until_no_job_answers_to(*context, deadline) && none;
  impl_->jobs_waited = true;
  impl_->jobs_left = !none;
  return none;
}

std::size_t HttpServer::open_connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sessions.size();
}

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
  // Each context sets up its reactor (descriptors of its own) on first use:
  // done now, so accepting never needs a descriptor beyond the connection's.
  for (std::size_t i = 1; i < impl_->contexts.size(); ++i) {
    tcp::socket warm(*impl_->contexts[i]);
  }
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
      net::run_guarded(*context, "http");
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
          s->budget_wait.emit(asio::cancellation_type::terminal);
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

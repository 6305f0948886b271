#include "corvane-service/listener/tcp_jsonrpc_listener.hpp"

// GCC 12 reports the coroutine frames' sized operator delete as
// mismatched with the operator new that allocated the frame (a false
// positive of -Wmismatched-new-delete on Asio's awaitable frames).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <array>
#include <chrono>
#include <string_view>
#include <tuple>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corvane-core/encoding/api.hpp"
#include "corvane-core/text/utf8.hpp"
#include "corvane-integration/net/timeout.hpp"
#include "corvane-integration/log/event.hpp"
#include "corvane-service/jsonrpc/dispatcher.hpp"
#include "corvane-service/jsonrpc/error_codes.hpp"
#include "corvane-service/jsonrpc/request.hpp"
#include "corvane-service/jsonrpc/response.hpp"
#include "corvane-service/listener/bind.hpp"
#include "corvane-service/net/accept_backoff.hpp"
#include "corvane-core/encoding/json_footprint.hpp"
#include "corvane-service/net/connection_stop.hpp"
#include "corvane-service/net/unsent_limit.hpp"

namespace corvane::service::listener {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "corvane_service::tcp_jsonrpc";

void log(core::trace::Level level, std::string message) {
  integration::log::event(level, kTarget, message);
}

class StreamCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "corvane.stream"; }
  std::string message(int) const override { return "stream did not contain valid UTF-8"; }
};

std::error_code invalid_utf8() {
  static const StreamCategory category;
  return {1, category};
}

bool blank(std::string_view line) {
  return line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;

// What a connection's input may hold while it reads one line: the longest
// line and one more read.
constexpr std::size_t kLineReservation = kMaxRequestLine + 8192;
// Past this the input holds the longest line at once, drawn from the budget
// in one wait: a buffer grown in steps to here stays within the allowance.
constexpr std::size_t kShortLine = net::kConnectionAllowance / 2;

// Serves an accepted connection in a task of its own on its socket's strand
// (made from `base`), or closes it at once when the listener is at its cap.
void start_connection(tcp::socket socket, const app::AppState& state, net::ConnectionCap& cap,
                      const TcpListenerOptions& options, const net::ShutdownWatch& shutdown,
                      const asio::any_io_executor& base) {
  boost::system::error_code peer_ec;
  const auto peer = socket.remote_endpoint(peer_ec);
  const std::string peer_text = peer_ec ? "unknown" : endpoint_text(peer);
  auto slot = cap.try_take();
  if (!slot) {
    if (cap.first_refusal()) {
      log(core::trace::Level::warn,
          fmt::format("TCP JSON-RPC refusing connections from {} on: {} connections are open", peer_text, cap.limit()));
    }
    boost::system::error_code ignored;
    socket.close(ignored);
    return;
  }
  boost::system::error_code nodelay_ec;
  socket.set_option(tcp::no_delay(true), nodelay_ec);
  net::limit_unsent(socket);
  if (nodelay_ec) {
    log(core::trace::Level::warn,
        fmt::format("TCP set_nodelay for {} failed (non-fatal): {}", peer_text, nodelay_ec.message()));
  }
  auto strand = socket.get_executor();
  asio::co_spawn(
      strand,
      [](tcp::socket s, app::AppState st, std::string who, TcpListenerOptions o,
         net::ShutdownWatch stop) -> asio::awaitable<void> {
        auto served = co_await handle_tcp_connection_raw(std::move(s), std::move(st), o, std::move(stop));
        if (!served) {
          log(core::trace::Level::warn, fmt::format("TCP JSON-RPC connection from {}: {}", who, served.error().to_string()));
        }
      }(std::move(socket), state.clone(), peer_text, options, shutdown),
      // The slot goes back once the task and its strand are gone.
      [who = peer_text, base, held = std::move(*slot)](std::exception_ptr e) mutable {
        net::give_back_after_this_handler(base, std::move(held));
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          log(core::trace::Level::err, fmt::format("TCP JSON-RPC connection from {} failed: {}", who, ex.what()));
        } catch (...) {
          log(core::trace::Level::err, fmt::format("TCP JSON-RPC connection from {} failed", who));
        }
      });
}

// Writes `text` and a line feed after it in the pieces the peer takes,
// each within `limit` of the one before, raced in place against the
// connection's timer: a peer that keeps reading, however slowly, gets all
// of it; one that takes nothing for `limit` gets timed_out. The line feed
// is written from a buffer of its own: appended to the text, it could grow
// the text's buffer to twice its size.
asio::awaitable<boost::system::error_code> write_line(tcp::socket& stream, asio::steady_timer& timer,
                                                      std::string_view text, Clock::duration limit) {
  static constexpr char kLineFeed = '\n';
  std::array<asio::const_buffer, 2> rest{asio::buffer(text), asio::buffer(&kLineFeed, 1)};
  while (rest[0].size() + rest[1].size() != 0) {
    auto [order, ec, n, timer_ec] = co_await integration::net::race_in_place(
        timer, limit, stream.async_write_some(rest, asio::deferred))(asio::use_awaitable);
    (void)timer_ec;
    if (order[0] != 0) co_return asio::error::timed_out;
    if (ec) co_return ec;
    const std::size_t of_text = std::min(n, rest[0].size());
    rest[0] += of_text;
    rest[1] += n - of_text;
  }
  co_return boost::system::error_code{};
}

// The error answer to a line the budget refused room for, `id` being the
// line's where it was read: -32600 when what it needs (the connection
// would draw `needed` bytes to do `what`) is more than the whole budget,
// otherwise -32603 "server busy, retry later" (the budget cannot hold it
// beside what others hold, or did not make room for it within the line's
// time).
std::string refusal_answer(nlohmann::json id, net::BudgetRefusal refusal, std::string_view what, std::size_t needed,
                           std::size_t limit) {
  if (refusal != net::BudgetRefusal::TooLarge) return jsonrpc::response_text(jsonrpc::busy(std::move(id)));
  return jsonrpc::response_text(jsonrpc::JsonRpcResponse::failure(
      std::move(id), jsonrpc::codes::kInvalidRequest,
      fmt::format("Invalid Request: {} it needs {} bytes of memory, more than the server's budget of {}", what, needed,
                  limit)));
}

}  // namespace

std::string parse_error_answer(std::string_view reason) {
  nlohmann::json answer = {{"error", {{"code", -32700}, {"message", fmt::format("Parse error: {}", reason)}}},
                           {"id", nullptr},
                           {"jsonrpc", "2.0"}};
  return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

asio::awaitable<std::optional<std::string>> answer_line(const app::AppState& state, std::string_view line,
                                                        gate::ConnectionOrigin origin,
                                                        std::shared_ptr<net::ConnectionMemory> memory,
                                                        std::size_t parsed) {
  if (blank(line)) co_return std::nullopt;
  memory = net::memory_or_default(std::move(memory));
  auto value = core::encoding::parse_json(line);
  if (!value) {
    memory->shrink(parsed);
    co_return parse_error_answer(value.error().to_string());
  }
  co_return co_await jsonrpc::answer_request(state, std::move(*value), origin, memory, parsed, kMaxAnswerLine,
                                             fmt::format("answer exceeds the {}-byte line limit", kMaxAnswerLine));
}

asio::awaitable<tl::expected<void, error::ServiceError>> handle_tcp_connection_raw(tcp::socket stream,
                                                                                   app::AppState state,
                                                                                   TcpListenerOptions options,
                                                                                   net::ShutdownWatch shutdown) {
  using Done = tl::expected<void, error::ServiceError>;
  auto failed = [](std::error_code ec) { return Done(tl::unexpect, error::ServiceError(ec)); };
  // Everything the connection holds is counted here: its input buffer's
  // capacity, a line's parsed form, the answer being built and written.
  const auto memory_handle = std::make_shared<net::ConnectionMemory>(net::budget_or_default(options.memory));
  net::ConnectionMemory& memory = *memory_handle;
  // Every read and write races this timer, made on the connection's strand,
  // and every wait for a line or for memory the shutdown.
  asio::steady_timer timer(stream.get_executor());
  net::ConnectionStop stop(stream.get_executor(), std::move(shutdown));
  std::string pending;  // bytes read past the last whole line
  // Where the connection came from, as the accepted socket sees it.
  boost::system::error_code peer_ec;
  const auto peer = stream.remote_endpoint(peer_ec);
  const auto origin = peer_ec ? gate::ConnectionOrigin::Remote : gate::origin_of_peer(peer.address().to_string());
  std::array<char, 8192> buf{};
  bool eof = false;
  // The rest of a line refused before it was read is being read through
  // `buf` and dropped, `skipped` bytes of it so far; pending holds only what
  // follows its line feed.
  bool skipping = false;
  std::size_t skipped = 0;
  for (;;) {
    // At shutdown no further line is read or run: the connection ends once
    // the answer of the one before is written.
    if (stop.requested()) co_return Done{};
    // One line: up to a line feed, or what is left when the peer has closed;
    // all of it within the line time limit.
    auto deadline = Clock::now() + options.line_timeout;
    std::size_t nl = pending.find('\n');
    while (nl == std::string::npos && !eof && pending.size() <= kMaxRequestLine) {
      if (stop.requested()) co_return Done{};
      // The input grows before it is read into, once the memory for it is
      // there; past a short line it holds the longest line at once, so that
      // a connection holding part of a line never waits for more of it.
      const std::size_t wanted = pending.size() + buf.size();
      if (wanted > pending.capacity()) {
        const std::size_t grown = wanted > kShortLine ? kLineReservation : std::max(wanted, 2 * pending.capacity());
        const std::size_t more = grown - pending.capacity();
        if (!memory.hold_now(more)) {
          // A wait that begins after the line's time has run out is the
          // client's doing (it sent the line too slowly); one that runs out
          // of time waiting is the server's.
          const bool late = Clock::now() >= deadline;
          auto waited = co_await stop.unless_requested(memory.wait_for(more, deadline));
          if (!waited) co_return Done{};  // the shutdown came first
          if (auto room = std::move(*waited); !room) {
            if (room.error() == net::BudgetRefusal::Cancelled || late) {
              co_return failed(std::make_error_code(std::errc::timed_out));
            }
            // Answered before it is read, so with no id; then the part read
            // is dropped and the rest read and dropped as it comes, within
            // a line's time of its own, and the connection goes on with the
            // line after it.
            const std::string answer =
                refusal_answer(nullptr, room.error(), "reading", memory.drawn_with(more), memory.budget().limit());
            skipping = true;
            skipped = pending.size();
            std::string().swap(pending);
            memory.shrink_to(pending.capacity());
            if (const auto ec = co_await write_line(stream, timer, answer, options.write_timeout); ec) {
              co_return failed(static_cast<std::error_code>(ec));
            }
            deadline = Clock::now() + options.line_timeout;
            continue;
          }
        }
        pending.reserve(grown);
      }
      const auto left = std::max(deadline - Clock::now(), Clock::duration::zero());
      auto [order, ec, n, timer_ec, stop_ec] = co_await integration::net::race_in_place(
          timer, left, stream.async_read_some(asio::buffer(buf), asio::deferred),
          stop.wait(asio::deferred))(asio::use_awaitable);
      (void)timer_ec;
      (void)stop_ec;
      if (order[0] == 2) co_return Done{};  // the shutdown: no line is being run
      if (order[0] != 0) co_return failed(std::make_error_code(std::errc::timed_out));
      const std::size_t before_read = pending.size();
      if (skipping) {
        const std::string_view got(buf.data(), n);
        const std::size_t end = got.find('\n');
        skipped += end == std::string_view::npos ? n : end;
        // A refused line longer than any request: it was answered already.
        if (skipped > kMaxRequestLine) co_return Done{};
        if (end != std::string_view::npos) {
          skipping = false;
          pending.append(got.substr(end + 1));
        }
      } else {
        pending.append(buf.data(), n);
      }
      if (ec == asio::error::eof) {
        eof = true;
      } else if (ec) {
        co_return failed(static_cast<std::error_code>(ec));
      }
      nl = pending.find('\n', before_read);
    }
    const std::size_t line_end = nl == std::string::npos ? pending.size() : nl;
    if (line_end > kMaxRequestLine) {
      // Too long to be a request: one answer, then the connection is closed.
      const std::string answer = parse_error_answer(fmt::format("request line exceeds {} bytes", kMaxRequestLine));
      (void)co_await write_line(stream, timer, answer, options.write_timeout);
      co_return Done{};
    }
    if (nl == std::string::npos && pending.empty()) co_return Done{};
    std::string_view line(pending.data(), line_end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!core::text::is_utf8(line)) co_return failed(invalid_utf8());

    // A line waits for its parsed form (what parsing builds, and the params
    // a method reads from it, at most as much) before it is parsed, its
    // reading paused.
    std::optional<std::string> answer;
    const std::size_t parsed = line.size() > net::kShortText ? 2 * core::encoding::parsed_json_footprint(line) : 0;
    tl::expected<void, net::BudgetRefusal> room;
    if (!memory.hold_now(parsed)) {
      auto waited = co_await stop.unless_requested(memory.wait_for(parsed, deadline));
      if (!waited) co_return Done{};  // the shutdown came before the line ran
      room = std::move(*waited);
    }
    if (room) {
      answer = co_await answer_line(state, line, origin, memory_handle, parsed);
    } else if (room.error() == net::BudgetRefusal::Cancelled) {
      co_return failed(std::make_error_code(std::errc::timed_out));
    } else {
      // The line was read in time: a wait that ran out of it is "busy".
      answer = refusal_answer(jsonrpc::id_of_text(line), room.error(), "parsing", memory.drawn_with(parsed),
                              memory.budget().limit());
    }

    // The line is done with; a buffer grown for a long one goes with it.
    const std::size_t input_held = pending.capacity();
    pending.erase(0, nl == std::string::npos ? pending.size() : nl + 1);
    if (pending.capacity() > kShortLine) std::string(pending).swap(pending);
    memory.shrink(input_held - pending.capacity());
    if (answer) {
      if (const auto ec = co_await write_line(stream, timer, *answer, options.write_timeout); ec) {
        co_return failed(static_cast<std::error_code>(ec));
      }
    }
    // What is held now is the input alone.
    answer.reset();
    memory.shrink_to(pending.capacity());
    if (eof && pending.empty()) co_return Done{};
  }
}

namespace {

// The accept loop itself, on the strand that `acceptor` was made on (the
// coroutine's executor). Each accept and each pause after a failed one
// races the shutdown, through a timer made on the same strand: both sides
// of every race complete there. Connections get strands of `base`.
asio::awaitable<tl::expected<std::size_t, error::ServiceError>> accept_loop(tcp::acceptor acceptor,
                                                                          app::AppState state,
                                                                          net::ShutdownWatch shutdown,
                                                                          TcpListenerOptions options,
                                                                          asio::any_io_executor base) {
  const auto strand = co_await asio::this_coro::executor;
  net::ConnectionStop stop(strand, std::move(shutdown));
  net::AcceptBackoff backoff;
  // The connections share one budget, and are as many as its share holds.
  options.memory = net::budget_or_default(std::move(options.memory));
  net::ConnectionCap cap(
      std::min(options.max_connections, net::memory_connection_cap(options.memory->limit(), kConnectionOutsideBudget)),
      options.open_connections);
  // Fired once the accept loop has ended: the connections stop too.
  net::ShutdownWatch connections_stop;
  for (;;) {
    if (stop.requested()) break;
    std::string failure;
    try {
      // Each connection's socket is made on a strand of its own, from the
      // run time's executor (not the loop's strand), so that its reads and
      // writes complete where the connection's races run and connections
      // run side by side.
      tcp::socket socket(asio::make_strand(base));
      auto accepted = co_await stop.unless_requested(acceptor.async_accept(socket, kTuple));
      if (!accepted) break;  // the shutdown came first
      if (const auto [accept_ec] = *accepted; accept_ec) {
        failure = accept_ec.message();
      } else {
        backoff.succeeded();
        start_connection(std::move(socket), state, cap, options, connections_stop, base);
      }
    } catch (const std::exception& e) {
      // Setting up what an accept needs can throw when no descriptor is left.
      failure = e.what();
    }
    if (!failure.empty()) {
      log(core::trace::Level::warn, fmt::format("TCP JSON-RPC accept error: {}", failure));
      asio::steady_timer pause(strand, backoff.failed());
      (void)co_await stop.unless_requested(pause.async_wait(kTuple));
    }
  }
  log(core::trace::Level::info, "TCP JSON-RPC listener shutting down");
  boost::system::error_code ec;
  acceptor.close(ec);
  connections_stop.fire();
  co_return co_await net::connections_drained(cap, Clock::now() + options.drain);
}

}  // namespace

asio::awaitable<tl::expected<std::size_t, error::ServiceError>> run_tcp_jsonrpc_listener(
    tcp::acceptor acceptor, app::AppState state, server::ShutdownFlag::Reader shutdown, TcpListenerOptions options) {
  boost::system::error_code ec;
  const auto local = acceptor.local_endpoint(ec);
  log(core::trace::Level::info,
      fmt::format("JSON-RPC 2.0 TCP (newline-delimited) listening on {}", ec ? "unknown" : endpoint_text(local)));
  // The listening socket moves to a strand of its own, where the loop runs:
  // an accept completes on its socket's executor, and so must the shutdown
  // it is raced against.
  const auto base = acceptor.get_executor();
  const auto strand = asio::make_strand(base);
  const auto protocol = ec ? tcp::v4() : local.protocol();
  const auto native = acceptor.release(ec);
  if (ec) {
    co_return tl::unexpected(
        error::ServiceError::internal(fmt::format("TCP JSON-RPC listener cannot take its socket: {}", ec.message())));
  }
  tcp::acceptor on_strand(strand, protocol, native);
  auto loop = asio::co_spawn(
      strand, accept_loop(std::move(on_strand), std::move(state), shutdown.watch(), std::move(options), base),
      asio::use_awaitable);
  co_return co_await std::move(loop);
}

asio::awaitable<tl::expected<std::size_t, error::ServiceError>> start_tcp_jsonrpc_listener(
    cli::SocketAddr address, app::AppState state, server::ShutdownFlag::Reader shutdown) {
  const auto executor = co_await asio::this_coro::executor;
  auto bound = bind_tcp_jsonrpc(executor, address);
  if (!bound) co_return tl::unexpected(std::move(bound.error()));
  co_return co_await run_tcp_jsonrpc_listener(std::move(*bound), std::move(state), std::move(shutdown));
}

tl::expected<tcp::acceptor, error::ServiceError> bind_tcp_jsonrpc(const asio::any_io_executor& executor,
                                                                  const cli::SocketAddr& address) {
  auto bound = bind_listener(executor, address);
  if (!bound) {
    return tl::unexpected(
        error::ServiceError::internal(fmt::format("TCP JSON-RPC bind on {} failed: {}", address.to_string(), bound.error())));
  }
  return std::move(*bound);
}

}  // namespace corvane::service::listener

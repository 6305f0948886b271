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
#include <boost/asio/experimental/awaitable_operators.hpp>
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
#include "corvane-service/jsonrpc/response.hpp"
#include "corvane-service/listener/bind.hpp"
#include "corvane-service/net/accept_backoff.hpp"
#include "corvane-core/encoding/json_footprint.hpp"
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

// Serves an accepted connection in a task of its own on a strand (its line
// and write timers and its socket share it), or closes it at once when the
// listener is at its cap.
void start_connection(tcp::socket socket, const app::AppState& state, net::ConnectionCap& cap,
                      const TcpListenerOptions& options) {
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
  auto strand = asio::make_strand(socket.get_executor());
  asio::co_spawn(
      strand,
      [](tcp::socket s, app::AppState st, std::string who, TcpListenerOptions o,
         net::ConnectionCap::Slot) -> asio::awaitable<void> {
        auto served = co_await handle_tcp_connection_raw(std::move(s), std::move(st), o);
        if (!served) {
          log(core::trace::Level::warn, fmt::format("TCP JSON-RPC connection from {}: {}", who, served.error().to_string()));
        }
      }(std::move(socket), state.clone(), peer_text, options, std::move(*slot)),
      [who = peer_text](std::exception_ptr e) {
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

}  // namespace

std::string parse_error_answer(std::string_view reason) {
  nlohmann::json answer = {{"error", {{"code", -32700}, {"message", fmt::format("Parse error: {}", reason)}}},
                           {"id", nullptr},
                           {"jsonrpc", "2.0"}};
  return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

asio::awaitable<std::optional<std::string>> answer_line(const app::AppState& state, std::string_view line,
                                                        gate::ConnectionOrigin origin, net::MemoryBudget::Grant* held) {
  if (blank(line)) co_return std::nullopt;
  auto value = core::encoding::parse_json(line);
  if (!value) co_return parse_error_answer(value.error().to_string());
  auto response = co_await jsonrpc::process_single(state, std::move(*value), origin);
  if (!response) co_return std::nullopt;
  // An answer's value tree past the allowance is charged once built,
  // beside what is held.
  if (held && response->result) {
    const std::size_t built = core::encoding::json_footprint(*response->result);
    if (built > net::kConnectionAllowance) held->raise_to(held->size() + built);
  }
  std::string text;
  if (!jsonrpc::append_response_within(text, *response, kMaxAnswerLine)) {
    text = jsonrpc::response_text(jsonrpc::JsonRpcResponse::failure(
        std::move(response->id), jsonrpc::codes::kInternalError,
        fmt::format("answer exceeds the {}-byte line limit", kMaxAnswerLine)));
  }
  // Its text too, while the tree it was written from still lives.
  if (held && text.size() > net::kConnectionAllowance) held->raise_to(held->size() + text.size());
  co_return text;
}

namespace {

using Clock = std::chrono::steady_clock;

// Runs `operation` (completing with an error code and a byte count) until it
// ends or `deadline` passes, whichever comes first; a deadline that passes
// first cancels the operation and answers timed_out. The connection's task
// runs on a strand, where the race is safe.
template <class Operation>
asio::awaitable<std::pair<boost::system::error_code, std::size_t>> before(Clock::time_point deadline,
                                                                          Operation operation) {
  auto outcome = co_await integration::net::within(integration::net::on_strand,
                                                   std::max(deadline - Clock::now(), Clock::duration::zero()),
                                                   std::move(operation));
  if (!outcome) co_return std::pair{boost::system::error_code(asio::error::timed_out), std::size_t{0}};
  auto [ec, n] = *outcome;
  co_return std::pair{ec, n};
}

// Writes all of `bytes` in the pieces the peer takes, each within `limit`
// of the one before: a peer that keeps reading, however slowly, gets all of
// it; one that takes nothing for `limit` gets timed_out.
asio::awaitable<boost::system::error_code> write_within(tcp::socket& stream, std::string_view bytes,
                                                        Clock::duration limit) {
  while (!bytes.empty()) {
    const auto [ec, n] =
        co_await before(Clock::now() + limit, stream.async_write_some(asio::buffer(bytes), asio::deferred));
    if (ec) co_return ec;
    bytes.remove_prefix(n);
  }
  co_return boost::system::error_code{};
}

}  // namespace

asio::awaitable<tl::expected<void, error::ServiceError>> handle_tcp_connection_raw(tcp::socket stream,
                                                                                   app::AppState state,
                                                                                   TcpListenerOptions options) {
  std::string pending;  // bytes read past the last whole line
  // What pending, the line taken from it and the line's answer hold beyond
  // the connection's allowance, drawn from the memory budget.
  const auto memory = options.memory ? options.memory : net::MemoryBudget::create(net::default_memory_budget());
  net::MemoryBudget::Grant held = memory->charge(0);
  // Where the connection came from, as the accepted socket sees it.
  boost::system::error_code peer_ec;
  const auto peer = stream.remote_endpoint(peer_ec);
  const auto origin = peer_ec ? gate::ConnectionOrigin::Remote : gate::origin_of_peer(peer.address().to_string());
  std::array<char, 8192> buf{};
  Clock::time_point deadline;
  bool eof = false;
  for (;;) {
    // One line: up to a line feed, or what is left when the peer has closed;
    // all of it within the line time limit.
    deadline = Clock::now() + options.line_timeout;
    std::size_t nl = pending.find('\n');
    while (nl == std::string::npos && !eof && pending.size() <= kMaxRequestLine) {
      if (held.size() == 0 && pending.size() + buf.size() > net::kConnectionAllowance) {
        // Past the allowance reading pauses until the budget holds the
        // longest line at once: a connection holding part of a line never
        // waits for more while others wait for what it holds.
        auto granted = co_await memory->acquire(kLineReservation, deadline);
        if (!granted) co_return tl::unexpected(error::ServiceError(std::make_error_code(std::errc::timed_out)));
        held = std::move(*granted);
        pending.reserve(kLineReservation);
      }
      const auto [ec, n] = co_await before(deadline, stream.async_read_some(asio::buffer(buf), asio::deferred));
      const std::size_t before_read = pending.size();
      pending.append(buf.data(), n);
      if (ec == asio::error::eof) {
        eof = true;
      } else if (ec) {
        co_return tl::unexpected(error::ServiceError(static_cast<std::error_code>(ec)));
      }
      nl = pending.find('\n', before_read);
    }
    const std::size_t line_end = nl == std::string::npos ? pending.size() : nl;
    if (line_end > kMaxRequestLine) {
      // Too long to be a request: one answer, then the connection is closed.
      std::string answer = parse_error_answer(fmt::format("request line exceeds {} bytes", kMaxRequestLine));
      answer.push_back('\n');
      (void)co_await write_within(stream, answer, options.write_timeout);
      co_return tl::expected<void, error::ServiceError>{};
    }
    if (nl == std::string::npos && pending.empty()) co_return tl::expected<void, error::ServiceError>{};
    // The line keeps pending's buffer; what follows it moves to a new one,
    // so a buffer grown for one long line goes away with that line.
    std::string rest = nl == std::string::npos ? std::string() : pending.substr(nl + 1);
    std::string line = std::move(pending);
    pending = std::move(rest);
    line.resize(line_end);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    held.shrink_to(line.size());
    if (!core::text::is_utf8(line)) co_return tl::unexpected(error::ServiceError(invalid_utf8()));
    if (line.size() > net::kConnectionAllowance) {
      // A long line's parsed form is charged beside it while both live: it
      // may be many times the line's size.
      held.raise_to(line.size() + core::encoding::parsed_json_footprint(line));
    }

    auto answer = co_await answer_line(state, line, origin, &held);
    line = std::string();
    if (answer) {
      answer->push_back('\n');
      // The answer is charged to the budget until written, in place of
      // what the line held.
      if (answer->size() <= net::kConnectionAllowance) {
        held.reset();
      } else {
        held.shrink_to(answer->size());
        held.raise_to(answer->size());
      }
      if (const auto ec = co_await write_within(stream, *answer, options.write_timeout); ec) {
        co_return tl::unexpected(error::ServiceError(static_cast<std::error_code>(ec)));
      }
    }
    answer.reset();
    held.reset();
    if (eof && pending.empty()) co_return tl::expected<void, error::ServiceError>{};
  }
}

asio::awaitable<tl::expected<void, error::ServiceError>> run_tcp_jsonrpc_listener(tcp::acceptor acceptor,
                                                                                  app::AppState state,
                                                                                  server::ShutdownFlag::Reader shutdown,
                                                                                  TcpListenerOptions options) {
  using namespace asio::experimental::awaitable_operators;
  boost::system::error_code ec;
  const auto local = acceptor.local_endpoint(ec);
  log(core::trace::Level::info,
      fmt::format("JSON-RPC 2.0 TCP (newline-delimited) listening on {}", ec ? "unknown" : endpoint_text(local)));
  auto executor = co_await asio::this_coro::executor;
  net::AcceptBackoff backoff;
  net::ConnectionCap cap(options.max_connections);
  // The connections share one budget.
  if (!options.memory) options.memory = net::MemoryBudget::create(net::default_memory_budget());
  for (;;) {
    if (shutdown.notified()) {
      log(core::trace::Level::info, "TCP JSON-RPC listener shutting down");
      break;
    }
    std::string failure;
    try {
      // Connections go to the acceptor's executor, not to the loop's own
      // (a strand, when the loop runs on one), so they run side by side.
      tcp::socket socket(acceptor.get_executor());
      auto outcome = co_await (shutdown.changed() || acceptor.async_accept(socket, kTuple));
      if (outcome.index() == 0) {
        log(core::trace::Level::info, "TCP JSON-RPC listener shutting down");
        break;
      }
      if (const auto [accept_ec] = std::get<1>(outcome); accept_ec) {
        failure = accept_ec.message();
      } else {
        backoff.succeeded();
        start_connection(std::move(socket), state, cap, options);
      }
    } catch (const std::exception& e) {
      // Setting up what an accept needs can throw when no descriptor is left.
      failure = e.what();
    }
    if (!failure.empty()) {
      log(core::trace::Level::warn, fmt::format("TCP JSON-RPC accept error: {}", failure));
      asio::steady_timer pause(executor, backoff.failed());
      co_await (shutdown.changed() || pause.async_wait(kTuple));
    }
  }
  acceptor.close(ec);
  co_return tl::expected<void, error::ServiceError>{};
}

asio::awaitable<tl::expected<void, error::ServiceError>> start_tcp_jsonrpc_listener(cli::SocketAddr address,
                                                                                    app::AppState state,
                                                                                    server::ShutdownFlag::Reader shutdown) {
  const auto executor = co_await asio::this_coro::executor;
  auto bound = bind_tcp_jsonrpc(executor, address);
  if (!bound) co_return tl::unexpected(std::move(bound.error()));
  auto loop = asio::co_spawn(asio::make_strand(executor),
                             run_tcp_jsonrpc_listener(std::move(*bound), std::move(state), std::move(shutdown)),
                             asio::use_awaitable);
  co_return co_await std::move(loop);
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

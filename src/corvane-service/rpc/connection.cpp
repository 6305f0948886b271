#include "corvane-service/rpc/connection.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "corvane-core/trace/span_stack.hpp"
#include "corvane-integration/net/timeout.hpp"
#include "corvane-service/net/default_budget.hpp"
#include "corvane-service/net/unsent_limit.hpp"
#include "corvane-service/rpc/frame.hpp"
#include "corvane-service/rpc/request_span.hpp"

// g++ 12 reports the coroutine frame's own sized operator delete as
// mismatched with the operator new that allocated the frame (a false
// positive on Asio's awaitable frames after inlining).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace corvane::service::rpc {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kMinRead = 4 * 1024;
constexpr std::string_view kReadFailure = "could not read from the transport";

// One connection. Each pass: drop the requests whose deadline has passed,
// read frames until a request to run turns up, write the previous request's
// answer, run the request.
//
// Invariants:
//   1. in_flight_ holds the identifiers accepted and not yet answered: at
//      most the request whose answer waits in pending_ and the one running;
//   2. an answer is written only while its identifier is in in_flight_, and
//      removing it from in_flight_ (deadline, cancellation) discards it;
//   3. an answer is written, in full, before the next request runs and
//      before the connection waits for more input: at most one answer is
//      ever held unwritten, and nothing is read while it is being written;
//   4. waited_ is the time spent waiting on the client since the last frame
//      was taken whole; it never passes limits_.client_wait while the
//      connection stays open.
//
// Confined to the connection's strand: nothing here is shared.
class Connection {
 public:
  Connection(tcp::socket socket, ServeCorvaneRpc serve, gate::ConnectionOrigin origin, ConnectionLimits limits)
      : socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        serve_(std::move(serve)),
        origin_(origin),
        limits_(std::move(limits)) {
    if (!limits_.memory) limits_.memory = net::MemoryBudget::create(net::default_budget().bytes);
  }

  asio::awaitable<void> run() {
    // Reads and writes are tried at once and wait only when the socket
    // cannot take or give bytes.
    boost::system::error_code ec;
    socket_.non_blocking(true, ec);
    if (ec) {
      fail(kReadFailure);
      co_return;
    }
    // Every answer is flushed as soon as it is ready: small answers must
    // not wait for the client to acknowledge the one before.
    socket_.set_option(tcp::no_delay(true), ec);
    net::limit_unsent(socket_);
    for (;;) {
      expire_deadlines();
      auto next = co_await next_request();
      if (!next) co_return;
      // The answer before goes out first: an answer is never held behind
      // a request that was sent after it.
      if (!co_await write_pending()) co_return;
      co_await run_request(std::move(*next));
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
  asio::awaitable<std::optional<RequestMessage>> next_request() {
    for (;;) {
      switch (in_.next()) {
        case FrameBuffer::State::TooLarge: fail(kReadFailure); co_return std::nullopt;
        case FrameBuffer::State::Frame: {
          auto message = core::encoding::from_compact<ClientMessage>(in_.payload());
          in_.consume();
          // A buffer grown for one large frame goes with it.
          in_.shrink(2 * kReadChunk);
          waited_ = {};
          // The frame's bytes stay drawn while its request lives.
          request_grant_ = std::move(frame_grant_);
          if (!message) {
            spdlog::debug("undecodable client message: {}", message.error().to_string());
            fail(kReadFailure);
            co_return std::nullopt;
          }
          if (auto* request = std::get_if<RequestMessage>(&message->value)) {
            if (accept(*request)) co_return std::move(*request);
          } else {
            cancel(std::get<CancelMessage>(message->value));
          }
          request_grant_.reset();
          continue;
        }
        case FrameBuffer::State::NeedMore: {
          const auto size = in_.incomplete_frame_size();
          if (size && *size > net::kConnectionAllowance && frame_grant_.size() == 0) {
            // The answer before goes out first, so that the connection holds
            // nothing from the budget while it waits for more.
            if (!co_await write_pending()) co_return std::nullopt;
            if (!co_await reserve_frame(*size)) co_return std::nullopt;
          }
          break;
        }
      }
      if (!co_await fill()) co_return std::nullopt;
    }
  }

  // Reads what the socket holds into in_, waiting for it when it holds
  // nothing. Before waiting it writes the finished answer (the client may
  // wait for it before sending more) and lets go of an empty input buffer.
  // False when the connection has ended.
  asio::awaitable<bool> fill() {
    boost::system::error_code ec;
    std::size_t ready = eof_ ? 0 : socket_.available(ec);
    if (ready == 0) {
      if (!co_await write_pending()) co_return false;
      if (eof_) {
        if (in_.buffered() != 0) {
          fail(kReadFailure);
        } else {
          close();
        }
        co_return false;
      }
      in_.release_if_empty();
      if (!co_await wait_readable()) co_return false;
      ready = socket_.available(ec);
    }
    auto area = in_.prepare(std::clamp(ready, kMinRead, kReadChunk));
    const std::size_t n = socket_.read_some(asio::buffer(area), ec);
    if (ec == asio::error::eof) {
      eof_ = true;
    } else if (ec && ec != asio::error::would_block) {
      fail(kReadFailure);
      co_return false;
    }
    in_.commit(n);
    co_return true;
  }

  // Draws a frame's cost from the budget before its body is read; reading
  // pauses meanwhile. The cost is twice its payload: the bytes read, then
  // the request decoded from them, which is about as large and lives while
  // it runs beside the diagnostic text of its arguments. The wait counts as
  // waiting on the client: the connection is closed when the client's time
  // runs out first.
  asio::awaitable<bool> reserve_frame(std::size_t size) {
    const auto left = limits_.client_wait - waited_;
    const auto start = Clock::now();
    auto granted = co_await limits_.memory->acquire(2 * (size - kFrameHeaderSize), start + left);
    waited_ += Clock::now() - start;
    if (!granted) {
      if (granted.error() == net::BudgetRefusal::TimedOut) {
        time_out();
      } else {
        fail(kReadFailure);
      }
      co_return false;
    }
    frame_grant_ = std::move(*granted);
    in_.reserve(size + kReadChunk);
    co_return true;
  }

  // Waits until the socket is readable, for what is left of the client's
  // time; closes the connection when that runs out.
  asio::awaitable<bool> wait_readable() {
    const auto left = limits_.client_wait - waited_;
    if (left <= Clock::duration::zero()) {
      time_out();
      co_return false;
    }
    const auto start = Clock::now();
    // Raced in place: an idle connection's wait costs nothing more.
    auto [order, wait_ec, timer_ec] = co_await integration::net::race_in_place(
        timer_, left, socket_.async_wait(tcp::socket::wait_read, asio::deferred))(asio::use_awaitable);
    (void)timer_ec;
    waited_ += Clock::now() - start;
    if (order[0] != 0) {
      time_out();
      co_return false;
    }
    if (wait_ec) {
      fail(kReadFailure);
      co_return false;
    }
    co_return true;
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
  // has a span stack of its own (see the listener).
  asio::awaitable<void> run_request(RequestMessage request) {
    core::trace::Span span;
    if (auto it = in_flight_.find(request.id); it != in_flight_.end()) span = it->second.span;
    span.record("otel.name", std::string(method_name(request.message)));
    const core::trace::Entered entered(span);
    const CallContext context{request.context, origin_};
    CorvaneRpcResponse response = co_await serve_.serve(context, std::move(request.message));
    request_grant_.reset();
    spdlog::info("CompleteRequest");
    pending_ = ResponseEnvelope{request.id, std::move(response)};
    // An answer past the allowance is charged from when it is built until
    // it is written (or dropped), however large.
    pending_size_ = core::encoding::compact_size(*pending_);
    if (kFrameHeaderSize + pending_size_ > net::kConnectionAllowance) {
      answer_grant_ = limits_.memory->charge(pending_size_);
    }
    spdlog::info("BufferResponse");
  }

  // Writes the finished answer if its request is still in flight, else
  // drops it. An answer too large for a frame is replaced by the variant's
  // internal error. False when the connection has ended.
  asio::awaitable<bool> write_pending() {
    if (!pending_) co_return true;
    ResponseEnvelope envelope = std::move(*pending_);
    pending_.reset();
    const auto found = in_flight_.find(envelope.id);
    if (found == in_flight_.end()) {
      answer_grant_.reset();
      co_return true;
    }
    const core::trace::Span span = std::move(found->second.span);
    in_flight_.erase(found);
    // Measured before it is encoded: an answer too large for a frame is
    // never encoded. The frame of one past the allowance is charged beside
    // the answer while both live.
    const std::size_t size = pending_size_;
    if (size <= kMaxFramePayload && kFrameHeaderSize + size > net::kConnectionAllowance) {
      answer_grant_.raise_to(kFrameHeaderSize + 2 * size);
    }
    if (!append_frame(out_, envelope, size)) {
      auto& response = std::get<CorvaneRpcResponse>(envelope.outcome);
      response = CorvaneRpcResponse::failure(response.index(),
                                             RpcError::internal("response exceeds 8 MiB frame limit"));
      if (!append_frame(out_, envelope)) {
        fail("could not write to the transport");
        co_return false;
      }
    }
    envelope = {};
    answer_grant_.shrink_to(out_.size());
    {
      const core::trace::Entered entered(span);
      spdlog::info("SendResponse");
    }
    const bool flushed = co_await flush();
    answer_grant_.reset();
    co_return flushed;
  }

  // Writes out_ in full: at once as far as the socket takes it, then as
  // the client takes the rest. The client's time limit runs from the last
  // write that made progress: a client that keeps reading, however slowly,
  // gets the whole answer; one that takes nothing for the limit is closed.
  asio::awaitable<bool> flush() {
    std::size_t done = 0;
    // When the last progress was made: the clock is read only when a wait
    // follows a write that moved bytes (or the first wait).
    std::optional<Clock::time_point> progressed;
    bool moved = false;
    while (done < out_.size()) {
      boost::system::error_code ec;
      const std::size_t n = socket_.write_some(asio::buffer(out_.data() + done, out_.size() - done), ec);
      done += n;
      moved = moved || n != 0;
      if (done == out_.size()) break;
      if (ec && ec != asio::error::would_block) {
        fail("could not flush the transport");
        co_return false;
      }
      if (!ec) continue;
      if (moved || !progressed) {
        progressed = Clock::now();
        moved = false;
      }
      const auto left = limits_.client_wait - (Clock::now() - *progressed);
      std::optional<std::tuple<boost::system::error_code>> writable;
      if (left > Clock::duration::zero()) {
        writable = co_await integration::net::within(integration::net::on_strand, timer_, left,
                                                     socket_.async_wait(tcp::socket::wait_write, asio::deferred));
      }
      if (!writable) {
        spdlog::warn("Requests stream errored out: {}", "the client took no answer within the time limit");
        close();
        co_return false;
      }
      if (const auto [wait_ec] = *writable; wait_ec) {
        fail("could not flush the transport");
        co_return false;
      }
    }
    out_.clear();
    // A large answer's buffer is not kept for the next.
    if (out_.capacity() > kReadChunk) out_ = {};
    co_return true;
  }

  void time_out() {
    if (in_.buffered() == 0) {
      spdlog::info("rpc connection idle past the time limit: closed");
      close();
    } else {
      fail("a frame did not arrive in full within the time limit");
    }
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
  asio::steady_timer timer_;  // the client's time limit on the wait in progress
  // Constant after construction.
  ServeCorvaneRpc serve_;
  gate::ConnectionOrigin origin_;
  ConnectionLimits limits_;

  FrameBuffer in_;
  bool eof_ = false;
  Clock::duration waited_{};
  std::unordered_map<std::uint64_t, InFlight> in_flight_;
  std::optional<ResponseEnvelope> pending_;
  std::size_t pending_size_ = 0;  // pending_'s encoded size
  std::vector<std::uint8_t> out_;
  // Bytes drawn from the budget: for the frame being read, for the request
  // it became until that has run, and for the answer until written.
  net::MemoryBudget::Grant frame_grant_;
  net::MemoryBudget::Grant request_grant_;
  net::MemoryBudget::Grant answer_grant_;
};

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, ServeCorvaneRpc serve, gate::ConnectionOrigin origin,
                                       ConnectionLimits limits) {
  Connection connection(std::move(socket), std::move(serve), origin, limits);
  co_await connection.run();
}

}  // namespace corvane::service::rpc

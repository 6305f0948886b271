#include "corvane-service/rpc/connection.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "corvane-core/encoding/api.hpp"
#include "corvane-core/trace/span_stack.hpp"
#include "corvane-integration/net/timeout.hpp"
#include "corvane-service/net/answer_memory.hpp"
#include "corvane-service/net/connection_memory.hpp"
#include "corvane-service/net/connection_stop.hpp"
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
// What a frame's decoded form is taken to hold past its payload before it
// is counted: the blocks of its texts, which a text as long as the payload
// already needs.
constexpr std::size_t kDecodedSlack = 64 * 1024;
constexpr std::size_t kMinRead = 4 * 1024;
constexpr std::string_view kReadFailure = "could not read from the transport";
// The most bytes the head of a request frame's payload takes: the message's
// index, the deadline (two integers), the trace (16 bytes, an integer and
// an index), the identifier and the operation's index, every integer and
// index at most 9 bytes. A large frame is held only once this much of it
// (or all of it) is read, so that a refusal can be answered to its
// identifier.
constexpr std::size_t kRequestHeadBytes = 9 + (9 + 9) + (16 + 9 + 9) + 9 + 9;


// The identifier and operation of a request frame, read from its head
// without decoding its arguments: what an answer to a request refused
// before it is decoded needs.
struct RequestHead {
  RequestContext context;
  std::uint64_t id = 0;
  std::size_t operation = 0;
};
std::optional<RequestHead> request_head(std::span<const std::uint8_t> payload) {
  using core::encoding::Codec;
  core::encoding::compact::Reader r(payload);
  auto message = r.variant_index(2);
  if (!message || *message != 0) return std::nullopt;
  auto context = Codec<RequestContext>::decode(r);
  auto id = context ? r.varint() : core::encoding::Decoded<std::uint64_t>(tl::unexpect, context.error());
  auto operation = id ? r.variant_index(static_cast<std::uint32_t>(std::variant_size_v<CorvaneRpcRequest::Variant>))
                      : core::encoding::Decoded<std::uint32_t>(tl::unexpect, id.error());
  if (!operation) return std::nullopt;
  return RequestHead{*context, *id, *operation};
}

// What an answer too large for a frame is answered instead.
constexpr std::string_view kFrameLimitText = "response exceeds 8 MiB frame limit";

// The frame of a request's answer, its room held by a write before it
// changes anything (net::AnswerMemory::hold_text): the frame's size, and
// the room drawn for it beyond what the output buffer holds. Written by
// the plan the operation holds it by, while the operation runs; read once
// it has ended.
struct HeldFrame {
  explicit HeldFrame(std::shared_ptr<net::ConnectionMemory> memory) : room(std::move(memory)) {}
  std::size_t bytes = 0;  // none: no room was held
  net::AnswerMemory room;
};

// How a write holds its answer's frame: the answer to request `id` of
// operation `operation`, whose outcome the write measures at `bytes`, in a
// response envelope (the identifier, the response's index, the operation's
// index, then the outcome), within the frame limit; its room drawn now
// beyond `buffer`, what the output buffer holds already.
net::AnswerMemory::TextPlan frame_plan(std::shared_ptr<HeldFrame> frame, std::uint64_t id, std::size_t operation,
                                       std::size_t buffer) {
  using core::encoding::compact::varint_size;
  const std::size_t envelope = varint_size(id) + varint_size(0) + varint_size(operation);
  return [frame = std::move(frame), envelope, buffer](std::size_t bytes) {
    using Room = net::AnswerMemory::TextRoom;
    if (bytes > kMaxFramePayload - envelope) return Room::TooLarge;
    const std::size_t whole = kFrameHeaderSize + envelope + bytes;
    if (!frame->room.reserve(whole > buffer ? whole - buffer : 0)) return Room::Busy;
    frame->bytes = std::max(frame->bytes, whole);
    return Room::Held;
  };
}

// What came of holding room for input: held; refused, the refusal answered
// and the connection going on; or the connection closed.
enum class Room { Held, Refused, Closed };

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
//      connection stays open;
//   5. memory_ holds what the connection holds: in_'s capacity, the decoded
//      form of the request running or of the one whose answer waits (the
//      answer may share its texts), what its answer's builders took, the
//      room a write held for its answer's frame before it changed anything
//      (out_'s capacity once the request has run), and out_'s capacity;
//   6. while skip_ is not zero in_ holds no bytes: those of a refused frame
//      are dropped as they arrive, and nothing is read as a frame until
//      the last of them is;
//   7. once stop_ is requested no request is run: the connection writes
//      the answer waiting, if any, and closes.
//
// Confined to the connection's strand: nothing here is shared.
class Connection {
 public:
  Connection(tcp::socket socket, ServeCorvaneRpc serve, gate::ConnectionOrigin origin, ConnectionLimits limits,
             net::ShutdownWatch shutdown)
      : socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        stop_(socket_.get_executor(), std::move(shutdown)),
        serve_(std::move(serve)),
        origin_(origin),
        limits_(std::move(limits)),
        memory_handle_(std::make_shared<net::ConnectionMemory>(net::budget_or_default(limits_.memory))),
        memory_(*memory_handle_) {}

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
      const bool written = co_await write_pending();
      if (!written) co_return;
      // A request read as the shutdown began is not run.
      if (stop_.requested()) {
        close();
        co_return;
      }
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
      if (stop_.requested()) {
        co_await end_at_shutdown();
        co_return std::nullopt;
      }
      drop_skipped();
      switch (in_.next()) {
        case FrameBuffer::State::TooLarge: fail(kReadFailure); co_return std::nullopt;
        case FrameBuffer::State::Frame: {
          auto next = co_await take_frame();
          if (!next) co_return std::nullopt;
          if (*next) co_return std::move(**next);
          continue;
        }
        case FrameBuffer::State::NeedMore: {
          const auto size = in_.incomplete_frame_size();
          // Held once its head is read: a refusal is answered to it.
          if (size && *size > net::kConnectionAllowance && decoded_estimate_ == 0 &&
              in_.buffered() >= kFrameHeaderSize + kRequestHeadBytes) {
            // The answer before goes out first, so that the connection
            // holds as little as it can while it waits for more.
            const bool written = co_await write_pending();
            if (!written) co_return std::nullopt;
            const Room room = co_await reserve_frame(*size);
            if (room == Room::Closed) co_return std::nullopt;
            if (room == Room::Refused) continue;
          }
          break;
        }
      }
      const bool filled = co_await fill();
      if (!filled) co_return std::nullopt;
    }
  }

  // Decodes the frame next() found, once the connection may hold its
  // decoded form (reading paused meanwhile, counted as waiting on the
  // client); a frame whose decoded form the budget cannot hold gets the
  // error answer without being decoded. A request to run; or none, when the
  // frame was something else (a cancellation, a refused or duplicate
  // request); or nothing when the connection has ended.
  asio::awaitable<std::optional<std::optional<RequestMessage>>> take_frame() {
    const auto payload = in_.payload();
    // What decoding it builds, counted from its bytes without building it;
    // a payload at most kShortText long decodes within the allowance.
    std::size_t decoded = 0;
    if (payload.size() > net::kShortText) {
      auto counted = core::encoding::decoded_footprint<ClientMessage>(payload);
      if (!counted) {
        // It does not decode either.
        spdlog::debug("undecodable client message: {}", counted.error().to_string());
        fail(kReadFailure);
        co_return std::nullopt;
      }
      decoded = *counted;
    }
    // What reserve_frame() held for it beforehand is settled against what
    // it really takes: given back, or waited for (rarely: a frame that
    // decodes to more than its own size).
    const std::size_t estimate = std::exchange(decoded_estimate_, 0);
    tl::expected<void, net::BudgetRefusal> room;
    std::size_t drawn = 0;  // refused: what the connection would have drawn with it
    if (decoded <= estimate) {
      memory_.shrink(estimate - decoded);
    } else {
      room = co_await hold_or_wait(decoded - estimate);
      if (!room) {
        drawn = memory_.drawn_with(decoded - estimate);
        memory_.shrink(estimate);
      }
    }
    if (!room) {
      if (room.error() == net::BudgetRefusal::Cancelled) {
        co_await end_at_shutdown();
        co_return std::nullopt;
      }
      const auto head = request_head(payload);
      drop_frame();
      if (!head) {
        fail(kReadFailure);
        co_return std::nullopt;
      }
      // The frame arrived in time: a wait that ran out of it is "busy".
      RpcError error = refusal_error(room.error(), "once decoded", drawn);
      const bool answered = co_await refuse(*head, std::move(error));
      if (!answered) co_return std::nullopt;
      co_return std::optional<RequestMessage>();
    }
    auto message = core::encoding::from_compact<ClientMessage>(payload);
    drop_frame();
    // The decoded form stays held while its request lives.
    request_held_ = decoded;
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
    release_request();
    co_return std::optional<RequestMessage>();
  }

  // Drops the frame next() found; a buffer grown for a large frame goes
  // with it.
  void drop_frame() {
    in_.consume();
    in_.shrink(2 * kReadChunk);
    sync_input();
    waited_ = {};
  }

  // Answers a request refused before it was decoded, after the answer
  // waiting before it (a duplicate identifier gets none, as when it runs).
  // False when the connection has ended.
  asio::awaitable<bool> refuse(const RequestHead& head, RpcError error) {
    const bool written = co_await write_pending();
    if (!written) co_return false;
    RequestMessage request;
    request.context = head.context;
    request.id = head.id;
    if (!accept(request)) co_return true;
    pending_ = ResponseEnvelope{head.id, CorvaneRpcResponse::failure(head.operation, std::move(error))};
    pending_size_ = core::encoding::compact_size(*pending_);
    co_return co_await write_pending();
  }

  // The answer to a request the budget refused the `bytes` it needs `when`
  // ("to be read", "once decoded"): the typed invalid-input error when they
  // and what the connection holds are more than the whole budget (naming
  // what it would draw in all), "server busy" otherwise (they do not fit
  // beside what others hold, or no room came within the client's time
  // while the connection was not reading).
  // `drawn` is what the connection would have drawn with them, taken when
  // they were refused.
  RpcError refusal_error(net::BudgetRefusal refusal, std::string_view when, std::size_t drawn) const {
    if (refusal != net::BudgetRefusal::TooLarge) return RpcError::internal(std::string(net::kBusyText));
    return RpcError::invalid_input(fmt::format("request needs {} bytes of memory {}, more than the server's budget of {}",
                                               drawn, when, memory_.budget().limit()));
  }

  // Drops what in_ holds of a refused frame's bytes still to come.
  void drop_skipped() {
    const std::size_t n = std::min(skip_, in_.buffered());
    in_.drop(n);
    skip_ -= n;
  }

  // Brings what memory_ holds for in_ to its capacity: it only ever falls
  // between waits (growth is held before it happens).
  void sync_input() {
    if (in_.capacity() < input_held_) memory_.shrink(input_held_ - in_.capacity());
    input_held_ = in_.capacity();
  }

  void release_request() {
    memory_.shrink(request_held_);
    request_held_ = 0;
  }

  // Reads what the socket holds into in_, waiting for it when it holds
  // nothing. Before waiting it writes the finished answer (the client may
  // wait for it before sending more) and lets go of an empty input buffer.
  // False when the connection has ended.
  asio::awaitable<bool> fill() {
    boost::system::error_code ec;
    std::size_t ready = eof_ ? 0 : socket_.available(ec);
    if (ready == 0) {
      const bool written = co_await write_pending();
      if (!written) co_return false;
      if (eof_) {
        if (in_.buffered() != 0 || skip_ != 0) {
          fail(kReadFailure);
        } else {
          close();
        }
        co_return false;
      }
      in_.release_if_empty();
      sync_input();
      const bool readable = co_await wait_readable();
      if (!readable) co_return false;
      ready = socket_.available(ec);
    }
    const std::size_t want = std::clamp(ready, kMinRead, kReadChunk);
    if (const std::size_t growth = in_.growth_for(want); growth != 0) {
      if (const Room room = co_await hold_input(growth); room != Room::Held) co_return room == Room::Refused;
    }
    auto area = in_.prepare(want);
    input_held_ = in_.capacity();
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

  // Holds `bytes` more, waiting for them when the budget has no room; the
  // wait counts as waiting on the client, within what is left of its time.
  // The shutdown ends the wait (Cancelled).
  asio::awaitable<tl::expected<void, net::BudgetRefusal>> hold_or_wait(std::size_t bytes) {
    if (memory_.hold_now(bytes)) co_return tl::expected<void, net::BudgetRefusal>{};
    const auto start = Clock::now();
    auto room = co_await stop_.unless_requested(memory_.wait_for(bytes, start + (limits_.client_wait - waited_)));
    waited_ += Clock::now() - start;
    if (!room) co_return tl::unexpected(net::BudgetRefusal::Cancelled);
    co_return std::move(*room);
  }

  // Holds `bytes` more of input before the buffer grows by them, waiting
  // for them when the budget has no room (counted as waiting on the
  // client). A refusal is answered to the frame being read, which is then
  // dropped as it arrives (see refuse_input).
  asio::awaitable<Room> hold_input(std::size_t bytes) {
    if (memory_.hold_now(bytes)) co_return Room::Held;
    // The answer before goes out first: the connection holds as little as
    // it can while it waits, and a refusal is never answered ahead of it.
    const bool written = co_await write_pending();
    if (!written) co_return Room::Closed;
    // A wait begun with none of the client's time left is the client's
    // doing; one that runs out of time waiting is the server's.
    const bool late = waited_ >= limits_.client_wait;
    auto room = co_await hold_or_wait(bytes);
    if (room) co_return Room::Held;
    if (room.error() == net::BudgetRefusal::Cancelled) {
      co_await end_at_shutdown();
    } else if (room.error() == net::BudgetRefusal::TimedOut && late) {
      time_out();
    } else {
      co_return co_await refuse_input(room.error(), memory_.drawn_with(bytes));
    }
    co_return Room::Closed;
  }

  // Answers the frame being read, the room to read it refused, to the
  // identifier in its head, and drops its bytes: those buffered now and
  // the rest as they arrive, the client's time for them starting anew. A
  // frame whose head is not there, or not a request's, is answered as a
  // frame that does not decode: the connection is closed.
  asio::awaitable<Room> refuse_input(net::BudgetRefusal refusal, std::size_t drawn) {
    const auto size = in_.incomplete_frame_size();
    const auto head = size ? request_head(in_.unread().subspan(kFrameHeaderSize)) : std::nullopt;
    if (!head) {
      fail(kReadFailure);
      co_return Room::Closed;
    }
    skip_ = *size;
    drop_skipped();
    waited_ = {};
    RpcError error = refusal_error(refusal, "to be read", drawn);
    const bool answered = co_await refuse(*head, std::move(error));
    co_return answered ? Room::Refused : Room::Closed;
  }

  // Holds a frame's bytes before its body is read, and makes room for them
  // at once, with the form it decodes to, taken to be as large as its
  // payload (and a little more: its texts' own blocks) until it is
  // measured; reading pauses meanwhile, and the wait counts as waiting on
  // the client. A refusal is answered to the frame, which is then dropped
  // (see hold_input).
  asio::awaitable<Room> reserve_frame(std::size_t size) {
    const std::size_t capacity = size + kReadChunk;
    const std::size_t estimate = size - kFrameHeaderSize + kDecodedSlack;
    if (const Room room = co_await hold_input(capacity - in_.capacity() + estimate); room != Room::Held) co_return room;
    in_.reserve(capacity);
    input_held_ = in_.capacity();
    decoded_estimate_ = estimate;
    co_return Room::Held;
  }

  // Waits until the socket is readable, for what is left of the client's
  // time; closes the connection when that runs out, or when the shutdown
  // begins (the answer before was written).
  asio::awaitable<bool> wait_readable() {
    const auto left = limits_.client_wait - waited_;
    if (left <= Clock::duration::zero()) {
      time_out();
      co_return false;
    }
    const auto start = Clock::now();
    // Raced in place: an idle connection's wait costs nothing more.
    auto [order, wait_ec, timer_ec, stop_ec] = co_await integration::net::race_in_place(
        timer_, left, socket_.async_wait(tcp::socket::wait_read, asio::deferred),
        stop_.wait(asio::deferred))(asio::use_awaitable);
    (void)timer_ec;
    (void)stop_ec;
    waited_ += Clock::now() - start;
    if (order[0] == 2) {
      close();
      co_return false;
    }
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
  // has a span stack of its own (see the listener). What the answer's
  // builders take stays held while the answer waits to be written, and so
  // does the room of its frame that a write held before it changed
  // anything: out_ is grown into it, and writing it draws nothing more.
  asio::awaitable<void> run_request(RequestMessage request) {
    core::trace::Span span;
    if (auto it = in_flight_.find(request.id); it != in_flight_.end()) span = it->second.span;
    span.record("otel.name", std::string(method_name(request.message)));
    const core::trace::Entered entered(span);
    const CallContext context{request.context, origin_};
    auto answer = std::make_shared<net::AnswerMemory>(memory_handle_);
    // out_ is empty here: the answer before it has been written.
    const auto frame = std::make_shared<HeldFrame>(memory_handle_);
    answer->plan_text(frame_plan(frame, request.id, request.message.index(), out_.capacity()),
                      std::string(kFrameLimitText));
    CorvaneRpcResponse response = co_await serve_.serve(context, std::move(request.message), *answer);
    answer->plan_text({}, {});
    spdlog::info("CompleteRequest");
    // The request's decoded form stays held with the answer until it is
    // written: an answer may keep texts it shares with its request (a
    // meta-braid's members, a compressed session's identifiers), which
    // were counted as the request's alone.
    answer_held_ = answer->taken() + std::exchange(request_held_, 0);
    answer->keep();
    pending_ = ResponseEnvelope{request.id, std::move(response)};
    pending_size_ = core::encoding::compact_size(*pending_);
    if (frame->bytes != 0) {
      // Held before the write: at least what its answer came to, unless
      // the write failed with an error longer than its answer would have
      // been (written as any error is, below).
      const std::size_t room = frame->room.reserved();
      (void)frame->room.take(room);  // served from what the plan drew: never refused
      frame->room.keep();
      output_held_ += room;
      out_.reserve(frame->bytes);
    }
    spdlog::info("BufferResponse");
  }

  // Writes the finished answer if its request is still in flight, else
  // drops it. An answer too large for a frame is replaced by the variant's
  // internal error, one whose frame the budget cannot hold by "server
  // busy" (never a write's: its frame was held before it changed
  // anything). False when the connection has ended.
  asio::awaitable<bool> write_pending() {
    if (!pending_) co_return true;
    ResponseEnvelope envelope = std::move(*pending_);
    pending_.reset();
    const auto found = in_flight_.find(envelope.id);
    if (found == in_flight_.end()) {
      release_answer();
      release_large_output();
      co_return true;
    }
    const core::trace::Span span = std::move(found->second.span);
    in_flight_.erase(found);
    // Measured before it is encoded: an answer too large for a frame, or
    // whose frame the connection cannot hold beside it, is never encoded.
    auto& response = std::get<CorvaneRpcResponse>(envelope.outcome);
    if (pending_size_ > kMaxFramePayload || !hold_output(kFrameHeaderSize + pending_size_)) {
      // Past the frame limit; or its frame beside its answer past the whole
      // budget, which no retry could hold either; or "busy".
      RpcError error = RpcError::internal(std::string(kFrameLimitText));
      if (pending_size_ <= kMaxFramePayload) {
        // hold_output() refused more than out_ holds.
        const std::size_t drawn = memory_.drawn_with(kFrameHeaderSize + pending_size_ - out_.capacity());
        const std::size_t limit = memory_.budget().limit();
        error = drawn > limit ? RpcError::invalid_input(net::past_budget_text(drawn, limit))
                              : RpcError::internal(std::string(net::kBusyText));
      }
      response = CorvaneRpcResponse::failure(response.index(), std::move(error));
      release_answer();
      // An error's frame is short: written even when the budget has no
      // room for it, as the answer it replaces has given its memory back.
      (void)hold_output(kFrameHeaderSize + core::encoding::compact_size(envelope));
    }
    if (!append_frame(out_, envelope)) {
      fail("could not write to the transport");
      co_return false;
    }
    envelope = {};
    release_answer();
    {
      const core::trace::Entered entered(span);
      spdlog::info("SendResponse");
    }
    co_return co_await flush();
  }

  // Makes out_ hold `bytes` at once, held first; false when the budget
  // cannot hold them now. A short frame always fits: it is written within
  // the allowance once its answer's memory is given back.
  bool hold_output(std::size_t bytes) {
    if (bytes <= out_.capacity()) return true;
    if (!memory_.try_grow(bytes - out_.capacity())) return false;
    output_held_ += bytes - out_.capacity();
    out_.reserve(bytes);
    return true;
  }

  void release_answer() {
    memory_.shrink(answer_held_);
    answer_held_ = 0;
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
    release_large_output();
    co_return true;
  }

  // A large answer's buffer (or the room held for one) is not kept for the
  // next.
  void release_large_output() {
    if (out_.capacity() > kReadChunk) {
      out_ = std::vector<std::uint8_t>();
      memory_.shrink(output_held_);
      output_held_ = 0;
    }
  }

  void time_out() {
    if (in_.buffered() == 0 && skip_ == 0) {
      spdlog::info("rpc connection idle past the time limit: closed");
      close();
    } else {
      fail("a frame did not arrive in full within the time limit");
    }
  }

  // Ends the connection at shutdown: the answer waiting goes out first.
  asio::awaitable<void> end_at_shutdown() {
    const bool written = co_await write_pending();
    if (written) close();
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
  net::ConnectionStop stop_;  // the waits for the client race it
  // Constant after construction.
  ServeCorvaneRpc serve_;
  gate::ConnectionOrigin origin_;
  ConnectionLimits limits_;

  FrameBuffer in_;
  bool eof_ = false;
  std::size_t skip_ = 0;  // bytes of a refused frame still to be dropped as they arrive
  Clock::duration waited_{};
  std::unordered_map<std::uint64_t, InFlight> in_flight_;
  std::optional<ResponseEnvelope> pending_;
  std::size_t pending_size_ = 0;  // pending_'s encoded size
  std::vector<std::uint8_t> out_;
  // What the connection holds, and of it: in_'s capacity, the decoded form
  // held ahead for the frame being read, the decoded request running, the
  // answer waiting, and out_'s capacity.
  const std::shared_ptr<net::ConnectionMemory> memory_handle_;
  net::ConnectionMemory& memory_;
  std::size_t input_held_ = 0;
  std::size_t decoded_estimate_ = 0;  // held for the frame being read
  std::size_t request_held_ = 0;
  std::size_t answer_held_ = 0;
  std::size_t output_held_ = 0;
};

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, ServeCorvaneRpc serve, gate::ConnectionOrigin origin,
                                       ConnectionLimits limits, net::ShutdownWatch shutdown) {
  Connection connection(std::move(socket), std::move(serve), origin, limits, std::move(shutdown));
  co_await connection.run();
}

}  // namespace corvane::service::rpc

#include "corvane-integration/rpc/rpc_channel.hpp"

// GCC 12 reports the coroutine frames' sized operator delete as
// mismatched with the operator new that allocated the frame (a false
// positive of -Wmismatched-new-delete on Asio's awaitable frames).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <atomic>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "corvane-integration/net/frame_io.hpp"
#include "corvane-integration/net/host_port.hpp"
#include "corvane-integration/net/tcp_connect.hpp"
#include "corvane-integration/net/timeout.hpp"

namespace corvane::integration::rpc {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
using Kind = RpcFailure::Kind;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace {

// One call as the dispatch task sees it.
struct Call {
  Call(asio::any_io_executor executor, std::uint64_t id, Bytes request, Clock::time_point deadline)
      : id(id), request(std::move(request)), deadline(deadline), done(std::move(executor), 1) {}

  const std::uint64_t id;
  Bytes request;  // moved out by the dispatch task when it writes it
  const Clock::time_point deadline;
  Signal done;  // one message once `outcome` is set

  // Guarded by State::mutex.
  std::optional<tl::expected<ServerEnvelope, RpcFailure>> outcome;
  bool abandoned = false;  // the caller gave up
  bool written = false;    // in flight: in State::in_flight until answered
};

// What the dispatch task writes: a request, or the cancellation of one.
struct Outgoing {
  std::shared_ptr<Call> call;
  bool cancel = false;
};

}  // namespace

struct RpcChannel::State {
  explicit State(tcp::socket s)
      : strand(asio::make_strand(s.get_executor())),
        socket(std::move(s)),
        queue(strand, kMaxQueued),
        slots(strand, kMaxInFlight) {}

  // The socket is touched only on the strand, by the dispatch task.
  asio::strand<asio::any_io_executor> strand;
  tcp::socket socket;
  asio::experimental::concurrent_channel<void(boost::system::error_code, Outgoing)> queue;
  // A counting semaphore: one message per request in flight.
  Signal slots;
  std::atomic<std::uint64_t> next_id{0};
  std::atomic<bool> broken{false};

  std::mutex mutex;
  std::unordered_map<std::uint64_t, std::shared_ptr<Call>> in_flight;  // guarded by mutex
  std::string broken_reason;                                          // guarded by mutex

  void release_slot() { slots.try_receive([](boost::system::error_code) {}); }

  // REQUIRES: mutex is held.
  static void finish(Call& call, tl::expected<ServerEnvelope, RpcFailure> outcome) {
    if (call.outcome) return;
    call.outcome = std::move(outcome);
    call.done.try_send(boost::system::error_code{});
  }

  // Fails every call in flight with `failure` and every later one; closes
  // the connection. Runs on the strand.
  void fail_all(const RpcFailure& failure) {
    {
      std::lock_guard lock(mutex);
      if (!broken.exchange(true)) broken_reason = failure.text;
      for (auto& [id, call] : in_flight) {
        finish(*call, tl::unexpected(failure));
        release_slot();
      }
      in_flight.clear();
    }
    boost::system::error_code ignored;
    socket.close(ignored);
  }

  RpcFailure shut() {
    std::lock_guard lock(mutex);
    return RpcFailure{Kind::Shut, "the connection is shut: " + broken_reason};
  }
};

namespace {

using State = RpcChannel::State;

asio::awaitable<void> write_loop(std::shared_ptr<State> state) {
  for (;;) {
    auto [ec, next] = co_await state->queue.async_receive(kTuple);
    if (ec) break;  // the last handle is gone
    auto& call = *next.call;
    if (next.cancel) {
      if (state->broken) continue;
      const auto frame = encode_cancel(CancelEnvelope{TraceContext::untraced(), call.id});
      if (auto sent = co_await net::write_frame(state->socket, frame); !sent) {
        state->fail_all(RpcFailure{Kind::Lost, "the connection was lost: " + net::error_text(sent.error())});
      }
      continue;
    }
    auto [slot_ec] = co_await state->slots.async_send(boost::system::error_code{}, kTuple);
    if (slot_ec) break;
    Bytes payload;
    {
      std::lock_guard lock(state->mutex);
      if (call.abandoned || state->broken) {
        State::finish(call, tl::unexpected(RpcFailure{Kind::Shut, "the connection is shut: " + state->broken_reason}));
        state->release_slot();
        continue;
      }
      call.written = true;
      state->in_flight.emplace(call.id, next.call);
      payload = std::move(call.request);
    }
    // The deadline travels as the time left at the moment of writing.
    RequestHeader header;
    const auto left = call.deadline - Clock::now();
    header.deadline = left > Clock::duration::zero() ? std::chrono::duration_cast<std::chrono::nanoseconds>(left)
                                                     : std::chrono::nanoseconds::zero();
    header.trace = TraceContext::untraced();
    header.request_id = call.id;
    const auto frame = encode_request(header, payload);
    if (auto sent = co_await net::write_frame(state->socket, frame); !sent) {
      state->fail_all(RpcFailure{Kind::NotWritten, "the request was not written: " + net::error_text(sent.error())});
    }
  }
  boost::system::error_code ignored;
  state->socket.close(ignored);
}

asio::awaitable<void> read_loop(std::shared_ptr<State> state) {
  for (;;) {
    auto payload = co_await net::read_frame(state->socket);
    if (!payload) {
      state->fail_all(RpcFailure{Kind::Lost, "the connection was lost: " + net::error_text(payload.error())});
      co_return;
    }
    auto message = decode_server_envelope(*payload);
    if (!message) {
      // Which call it answered is unknown: nothing read later can be trusted.
      state->fail_all(RpcFailure{Kind::Unreadable, "unreadable answer: " + message.error().to_string()});
      co_return;
    }
    std::lock_guard lock(state->mutex);
    auto it = state->in_flight.find(message->request_id);
    if (it == state->in_flight.end()) continue;  // an abandoned call's answer
    State::finish(*it->second, std::move(*message));
    state->in_flight.erase(it);
    state->release_slot();
  }
}

// Puts the call on the queue and waits for its outcome.
asio::awaitable<tl::expected<ServerEnvelope, RpcFailure>> send_and_wait(std::shared_ptr<State> state,
                                                                        std::shared_ptr<Call> call) {
  Outgoing out{call, false};
  auto [ec] = co_await state->queue.async_send(boost::system::error_code{}, std::move(out), kTuple);
  if (ec) co_return tl::unexpected(RpcFailure{Kind::Shut, "the connection is shut"});
  auto [done_ec] = co_await call->done.async_receive(kTuple);
  std::lock_guard lock(state->mutex);
  // Cancelled by the deadline: the outcome, if any, is dropped by the caller.
  if (done_ec || !call->outcome) co_return tl::unexpected(RpcFailure{Kind::Deadline, "deadline exceeded"});
  co_return std::move(*call->outcome);
}

// The caller gives up on `call`: a call still queued is skipped; one in
// flight leaves the table and a cancellation is written for it.
void abandon(State& state, const std::shared_ptr<Call>& call) {
  bool cancel = false;
  {
    std::lock_guard lock(state.mutex);
    if (call->outcome) return;  // answered already: nothing to cancel
    call->abandoned = true;
    if (call->written && state.in_flight.erase(call->id) > 0) {
      state.release_slot();
      cancel = true;
    }
  }
  // A full queue drops the cancellation; the answer is dropped when it comes.
  if (cancel) (void)state.queue.try_send(boost::system::error_code{}, Outgoing{call, true});
}

// Abandons the call when the caller leaves without its answer, whether by
// the deadline, by being cancelled or by unwinding: nothing is left behind in
// the table. A call that was answered is left alone.
struct AbandonGuard {
  State& state;
  const std::shared_ptr<Call>& call;
  ~AbandonGuard() { abandon(state, call); }
};

}  // namespace

RpcChannel::RpcChannel(std::shared_ptr<State> state, std::string address)
    : state_(std::move(state)), address_(std::move(address)) {}

RpcChannel::~RpcChannel() {
  state_->queue.close();
  asio::post(state_->strand, [state = state_] {
    boost::system::error_code ignored;
    state->socket.close(ignored);
  });
}

std::uint64_t RpcChannel::next_request_id() const { return state_->next_id.load(); }
bool RpcChannel::is_broken() const { return state_->broken.load(); }

asio::awaitable<tl::expected<std::shared_ptr<RpcChannel>, std::string>> RpcChannel::connect(
    std::string address, std::chrono::steady_clock::duration connect_limit) {
  auto target = net::split_host_port(address);
  if (!target) co_return tl::unexpected(std::string("invalid socket address syntax"));
  auto connected = co_await net::within(connect_limit, net::tcp_connect(target->host, target->port));
  if (!connected) co_return tl::unexpected(net::make_error(net::NetError::TimedOut).message());
  if (!*connected) co_return tl::unexpected(net::error_text(connected->error()));
  auto state = std::make_shared<State>(std::move(**connected));
  asio::co_spawn(state->strand, write_loop(state), asio::detached);
  asio::co_spawn(state->strand, read_loop(state), asio::detached);
  co_return std::shared_ptr<RpcChannel>(new RpcChannel(std::move(state), std::move(address)));
}

asio::awaitable<tl::expected<Bytes, RpcFailure>> RpcChannel::call(Bytes request,
                                                                  std::chrono::steady_clock::duration deadline) {
  const auto state = state_;  // the call keeps the connection alive
  const auto until = Clock::now() + deadline;
  const std::uint64_t id = state->next_id.fetch_add(1);
  if (state->broken) co_return tl::unexpected(state->shut());

  auto call = std::make_shared<Call>(state->strand, id, std::move(request), until);
  AbandonGuard guard{*state, call};
  auto waiting = send_and_wait(state, call);
  auto outcome = co_await net::within(deadline, std::move(waiting));
  if (!outcome) co_return tl::unexpected(RpcFailure{Kind::Deadline, "deadline exceeded"});
  if (!*outcome) co_return tl::unexpected(std::move(outcome->error()));
  auto& answer = **outcome;
  if (auto* failure = std::get_if<TransportFailure>(&answer.outcome)) {
    co_return tl::unexpected(RpcFailure{
        Kind::Peer, fmt::format("the peer failed the request (kind {}): {}", failure->io_kind, failure->detail)});
  }
  co_return std::move(std::get<Bytes>(answer.outcome));
}

}  // namespace corvane::integration::rpc

#include "corvane-integration/discovery/registry_client.hpp"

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

namespace corvane::integration::discovery {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace {

// One call as the dispatch task sees it.
struct Call {
  Call(asio::any_io_executor executor, std::uint64_t id, RegistryRpcRequest request, Clock::time_point deadline)
      : id(id), request(std::move(request)), deadline(deadline), done(std::move(executor), 1) {}

  const std::uint64_t id;
  RegistryRpcRequest request;  // moved out by the dispatch task when it writes it
  const Clock::time_point deadline;
  Signal done;  // one message once `outcome` is set

  // Guarded by State::mutex.
  std::optional<tl::expected<ServerMessage, RpcFailure>> outcome;
  bool abandoned = false;  // the caller gave up before it was written
  bool written = false;    // in flight: in State::in_flight until answered
};

// What the dispatch task writes: a request, or the cancellation of one.
struct Outgoing {
  std::shared_ptr<Call> call;
  bool cancel = false;
};

}  // namespace

struct RegistryRpcClient::State {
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
  static void finish(Call& call, tl::expected<ServerMessage, RpcFailure> outcome) {
    if (call.outcome) return;
    call.outcome = std::move(outcome);
    call.done.try_send(boost::system::error_code{});
  }

  // Fails every call in flight and every later one; closes the connection.
  // Runs on the strand.
  void fail_all(std::string reason) {
    {
      std::lock_guard lock(mutex);
      if (!broken.exchange(true)) broken_reason = reason;
      for (auto& [id, call] : in_flight) {
        finish(*call, tl::unexpected(RpcFailure{reason}));
        release_slot();
      }
      in_flight.clear();
    }
    boost::system::error_code ignored;
    socket.close(ignored);
  }

  std::string shut_text() {
    std::lock_guard lock(mutex);
    return "the connection is shut: " + broken_reason;
  }
};

namespace {

using State = RegistryRpcClient::State;

asio::awaitable<void> write_loop(std::shared_ptr<State> state) {
  for (;;) {
    auto [ec, next] = co_await state->queue.async_receive(kTuple);
    if (ec) break;  // the last handle is gone
    auto& call = *next.call;
    if (next.cancel) {
      if (state->broken) continue;
      const ClientMessage cancel = ClientCancel{TraceContext::untraced(), call.id};
      const auto frame = encode_client_message(cancel);
      if (auto sent = co_await net::write_frame(state->socket, frame); !sent) {
        state->fail_all("the connection was lost: " + net::error_text(sent.error()));
      }
      continue;
    }
    auto [slot_ec] = co_await state->slots.async_send(boost::system::error_code{}, kTuple);
    if (slot_ec) break;
    ClientRequest message;
    {
      std::lock_guard lock(state->mutex);
      if (call.abandoned || state->broken) {
        State::finish(call, tl::unexpected(RpcFailure{"the connection is shut: " + state->broken_reason}));
        state->release_slot();
        continue;
      }
      call.written = true;
      state->in_flight.emplace(call.id, next.call);
      message.request = std::move(call.request);
    }
    // The deadline travels as the time left at the moment of writing.
    const auto left = call.deadline - Clock::now();
    message.deadline = left > Clock::duration::zero() ? std::chrono::duration_cast<std::chrono::nanoseconds>(left)
                                                      : std::chrono::nanoseconds::zero();
    message.trace = TraceContext::untraced();
    message.request_id = call.id;
    const auto frame = encode_client_message(ClientMessage(std::move(message)));
    if (auto sent = co_await net::write_frame(state->socket, frame); !sent) {
      state->fail_all("the request was not written: " + net::error_text(sent.error()));
    }
  }
  boost::system::error_code ignored;
  state->socket.close(ignored);
}

asio::awaitable<void> read_loop(std::shared_ptr<State> state) {
  for (;;) {
    auto payload = co_await net::read_frame(state->socket);
    if (!payload) {
      state->fail_all("the connection was lost: " + net::error_text(payload.error()));
      co_return;
    }
    auto message = decode_server_message(*payload);
    if (!message) {
      // Which call it answered is unknown: nothing read later can be trusted.
      state->fail_all("unreadable answer: " + message.error().to_string());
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
asio::awaitable<tl::expected<ServerMessage, RpcFailure>> send_and_wait(std::shared_ptr<State> state,
                                                                       std::shared_ptr<Call> call) {
  Outgoing out{call, false};
  auto [ec] = co_await state->queue.async_send(boost::system::error_code{}, std::move(out), kTuple);
  if (ec) co_return tl::unexpected(RpcFailure{"the connection is shut"});
  auto [done_ec] = co_await call->done.async_receive(kTuple);
  std::lock_guard lock(state->mutex);
  // Cancelled by the deadline: the outcome, if any, is dropped by the caller.
  if (done_ec || !call->outcome) co_return tl::unexpected(RpcFailure{"deadline exceeded"});
  co_return std::move(*call->outcome);
}

// The caller gives up on `call`: a call still queued is skipped; one in
// flight leaves the table and a cancellation is written for it.
void abandon(State& state, const std::shared_ptr<Call>& call) {
  bool cancel = false;
  {
    std::lock_guard lock(state.mutex);
    call->abandoned = true;
    if (call->written && state.in_flight.erase(call->id) > 0) {
      state.release_slot();
      cancel = true;
    }
  }
  // A full queue drops the cancellation; the answer is dropped when it comes.
  if (cancel) (void)state.queue.try_send(boost::system::error_code{}, Outgoing{call, true});
}

}  // namespace

RegistryRpcClient::RegistryRpcClient(std::shared_ptr<State> state) : state_(std::move(state)) {}

RegistryRpcClient::~RegistryRpcClient() {
  state_->queue.close();
  asio::post(state_->strand, [state = state_] {
    boost::system::error_code ignored;
    state->socket.close(ignored);
  });
}

std::uint64_t RegistryRpcClient::next_request_id() const { return state_->next_id.load(); }

asio::awaitable<tl::expected<std::shared_ptr<RegistryRpcClient>, std::string>> RegistryRpcClient::connect(
    std::string address, std::chrono::steady_clock::duration connect_limit) {
  auto target = net::split_host_port(address);
  if (!target) co_return tl::unexpected(std::string("invalid socket address syntax"));
  auto connected = co_await net::within(connect_limit, net::tcp_connect(target->host, target->port));
  if (!connected) co_return tl::unexpected(net::make_error(net::NetError::TimedOut).message());
  if (!*connected) co_return tl::unexpected(net::error_text(connected->error()));
  auto state = std::make_shared<State>(std::move(**connected));
  asio::co_spawn(state->strand, write_loop(state), asio::detached);
  asio::co_spawn(state->strand, read_loop(state), asio::detached);
  co_return std::shared_ptr<RegistryRpcClient>(new RegistryRpcClient(std::move(state)));
}

asio::awaitable<tl::expected<RegistryRpcResponse, RpcFailure>> RegistryRpcClient::call(
    RegistryRpcRequest request, std::chrono::steady_clock::duration deadline) {
  const auto state = state_;  // the call keeps the connection alive
  const auto until = Clock::now() + deadline;
  const std::uint64_t id = state->next_id.fetch_add(1);
  if (state->broken) co_return tl::unexpected(RpcFailure{state->shut_text()});

  auto call = std::make_shared<Call>(state->strand, id, std::move(request), until);
  auto waiting = send_and_wait(state, call);
  auto outcome = co_await net::within(deadline, std::move(waiting));
  if (!outcome) {
    abandon(*state, call);
    co_return tl::unexpected(RpcFailure{"deadline exceeded"});
  }
  if (!*outcome) co_return tl::unexpected(std::move(outcome->error()));
  auto& answer = **outcome;
  if (auto* failure = std::get_if<TransportFailure>(&answer.outcome)) {
    co_return tl::unexpected(
        RpcFailure{fmt::format("the registry failed the request (kind {}): {}", failure->io_kind, failure->detail)});
  }
  co_return std::move(std::get<RegistryRpcResponse>(answer.outcome));
}

asio::awaitable<tl::expected<RegistryResult<std::string>, RpcFailure>> RegistryRpcClient::register_service(
    ServiceInfo info, std::chrono::steady_clock::duration deadline) {
  // Arguments are built before the co_await: GCC 12 may destroy a temporary
  // made inside a co_await expression twice.
  RegistryRpcRequest request = RegisterService{std::move(info)};
  auto response = co_await call(std::move(request), deadline);
  if (!response) co_return tl::unexpected(std::move(response.error()));
  if (response->index() != 1) co_return tl::unexpected(RpcFailure{"unexpected response variant"});
  co_return std::move(std::get<1>(*response));
}

}  // namespace corvane::integration::discovery

#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "corvane-integration/rpc/envelope.hpp"

namespace corvane::integration::rpc {

// A failure of the RPC layer: no answer of the peer's contract came.
struct RpcFailure {
  enum class Kind : std::uint8_t {
    Shut,        // the connection was already shut or lost before the call
    NotWritten,  // the request could not be written
    Lost,        // the connection was lost while the call waited
    Deadline,    // the deadline passed without an answer
    Unreadable,  // the answer could not be read
    Peer,        // the peer's RPC layer answered with a failure
  };
  Kind kind = Kind::Lost;
  std::string text;
  friend bool operator==(const RpcFailure&, const RpcFailure&) = default;
};

// One TCP connection to a peer of the typed RPC framework, carrying requests
// of any contract as their compact bytes.
//
// A dispatch task owns the connection: it takes the callers' requests from a
// queue (at most kMaxQueued waiting), writes them while fewer than
// kMaxInFlight are unanswered, reads the answers and hands each to the call
// that waits for it by request identifier, so answers may come in any order.
// A call that passes its deadline, or whose caller gives up on it, is
// abandoned: a cancellation is written for it and its answer, should it
// come, is dropped; the connection goes on. When the connection is lost (or
// an answer's envelope cannot be read), every pending call fails and so does
// every later one: a channel does not reconnect. Dropping the last handle
// closes the queue and the connection.
//
// Thread safety: calls may be made from any task on any thread.
class RpcChannel {
 public:
  static constexpr std::size_t kMaxQueued = 100;
  static constexpr std::size_t kMaxInFlight = 1000;

  // Connects to "host:port" (names resolved by the system) within
  // `connect_limit` and starts the dispatch task on the calling task's
  // executor. The error is "invalid socket address syntax", the system's
  // text, or "connection timed out".
  static boost::asio::awaitable<tl::expected<std::shared_ptr<RpcChannel>, std::string>> connect(
      std::string address, std::chrono::steady_clock::duration connect_limit);

  ~RpcChannel();
  RpcChannel(const RpcChannel&) = delete;
  RpcChannel& operator=(const RpcChannel&) = delete;

  // Sends one request of the peer's contract (its compact bytes) with a
  // deadline `deadline` from now; the answer's contract bytes.
  boost::asio::awaitable<tl::expected<Bytes, RpcFailure>> call(Bytes request,
                                                               std::chrono::steady_clock::duration deadline);

  // The identifier the next request will carry (the first is 0).
  [[nodiscard]] std::uint64_t next_request_id() const;
  // Whether the connection is lost; every later call then fails with Shut.
  [[nodiscard]] bool is_broken() const;
  [[nodiscard]] const std::string& address() const { return address_; }

  struct State;

 private:
  RpcChannel(std::shared_ptr<State> state, std::string address);
  std::shared_ptr<State> state_;
  std::string address_;
};

}  // namespace corvane::integration::rpc

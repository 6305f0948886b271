#pragma once

// A stand-in for a peer of one contract on a loopback port: it accepts
// connections, reads framed requests in the typed envelope and answers each
// with what `answer` gives: a response of the contract, a failure of its RPC
// layer, raw contract bytes, nothing at all, or a closed connection.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvane-integration/net/frame_io.hpp"
#include "corvane-integration/peers/contract_codec.hpp"
#include "corvane-integration/rpc/envelope.hpp"

namespace corvane::integration::testing {

template <class Request, class Response>
class FakePeer {
 public:
  // If several fields are set, hang_up wins, then failure, then raw, then response. With none set
  // nothing is written and the connection stays open.
  struct Reply {
    std::optional<Response> response;
    std::optional<rpc::TransportFailure> failure;
    std::optional<rpc::Bytes> raw;  // contract bytes written as they are
    bool hang_up = false;           // close the connection instead
  };
  using Answer = std::function<Reply(const Request&)>;

  static Reply with(Response r) { return Reply{std::move(r), std::nullopt, std::nullopt, false}; }
  static Reply silent() { return Reply{}; }

  explicit FakePeer(Answer answer)
      : answer_(std::move(answer)),
        acceptor_(ioc_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    // Queued before the thread starts: run() would return at once on a context without work.
    boost::asio::co_spawn(ioc_, accept_loop(), boost::asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~FakePeer() {
    // The accept loop has no end of its own, so without stop() the join would wait forever.
    ioc_.stop();
    thread_.join();
  }

  [[nodiscard]] std::string address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  [[nodiscard]] std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  [[nodiscard]] std::vector<std::uint64_t> cancels() const {
    std::lock_guard lock(mutex_);
    return cancels_;
  }
  // Waits (at most 10 s) until `n` cancellations have come.
  bool await_cancels(std::size_t n) const {
    for (int i = 0; i < 1000; ++i) {
      if (cancels().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(boost::asio::use_awaitable);
      boost::asio::co_spawn(ioc_, serve(std::move(socket)), boost::asio::detached);
    }
  }
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket) {
    for (;;) {
      auto frame = co_await net::read_frame(socket);
      if (!frame) co_return;
      auto message = rpc::decode_client_envelope(*frame);
      if (!message) co_return;
      // A cancellation gets no answer and does not reach the callback.
      if (auto* cancel = std::get_if<rpc::CancelEnvelope>(&*message)) {
        std::lock_guard lock(mutex_);
        cancels_.push_back(cancel->request_id);
        continue;
      }
      const auto& envelope = std::get<rpc::RequestEnvelope>(*message);
      auto request = peers::decode_message<Request>(envelope.payload);
      if (!request) co_return;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(*request);
      }
      // Runs on the server thread with the mutex released, so state the callback shares with the
      // test needs its own protection.
      Reply reply = answer_(*request);
      if (reply.hang_up) co_return;
      std::optional<rpc::Bytes> bytes;
      // The answer carries the identifier of its request, which lets the client pair the two.
      const auto id = envelope.header.request_id;
      if (reply.response) bytes = rpc::encode_answer(id, peers::encode_message(*reply.response));
      if (reply.raw) bytes = rpc::encode_answer(id, *reply.raw);
      if (reply.failure) bytes = rpc::encode_failure(id, *reply.failure);
      if (!bytes) continue;
      const auto written = co_await net::write_frame(socket, *bytes);
      if (!written) co_return;
    }
  }

  Answer answer_;
  boost::asio::io_context ioc_;
  // Declared after ioc_, which its constructor uses.
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::vector<std::uint64_t> cancels_;
};

}  // namespace corvane::integration::testing

#pragma once

// A stand-in for the family registry on a loopback port: it accepts
// connections, reads framed client messages and answers each request with
// what `answer` returns (nothing: no answer at all).

#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvane-integration/discovery/registry_protocol.hpp"
#include "corvane-integration/net/frame_io.hpp"

namespace corvane::integration::testing {

// Runs coroutines to their end on one context that lives as long as the
// sockets they open.
class Runner {
 public:
  template <class T>
  T operator()(boost::asio::awaitable<T> op) {
    std::optional<T> out;
    std::exception_ptr failure;
    boost::asio::co_spawn(
        ioc_, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(op)); },
        [&](std::exception_ptr e) {
          failure = e;
          ioc_.stop();  // the client's dispatch task may still wait for answers
        });
    ioc_.restart();
    ioc_.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
  }

 private:
  boost::asio::io_context ioc_;
};

class FakeRegistry {
 public:
  using Answer = std::function<std::optional<discovery::ServerMessage>(const discovery::ClientRequest&)>;

  // `hang_up`: the connection is closed after the first request is read.
  explicit FakeRegistry(Answer answer, bool hang_up = false)
      : answer_(std::move(answer)),
        hang_up_(hang_up),
        acceptor_(ioc_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    boost::asio::co_spawn(ioc_, accept_loop(), boost::asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~FakeRegistry() {
    ioc_.stop();
    thread_.join();
  }

  [[nodiscard]] std::string address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  [[nodiscard]] std::vector<discovery::ClientRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // The request identifiers of the cancellations received.
  [[nodiscard]] std::vector<std::uint64_t> cancels() const {
    std::lock_guard lock(mutex_);
    return cancels_;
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
      auto message = discovery::decode_client_message(*frame);
      if (!message) co_return;
      const auto* request = std::get_if<discovery::ClientRequest>(&*message);
      if (request == nullptr) {
        std::lock_guard lock(mutex_);
        cancels_.push_back(std::get<discovery::ClientCancel>(*message).request_id);
        continue;
      }
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(*request);
      }
      if (hang_up_) co_return;
      if (auto reply = answer_(*request)) {
        const auto bytes = discovery::encode_server_message(*reply);
        const auto written = co_await net::write_frame(socket, bytes);
        if (!written) co_return;
      }
    }
  }

  Answer answer_;
  bool hang_up_ = false;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<discovery::ClientRequest> requests_;
  std::vector<std::uint64_t> cancels_;
};

}  // namespace corvane::integration::testing

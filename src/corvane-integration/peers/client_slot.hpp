#pragma once

// The client through which a component talks to the peer it found by
// discovery: read and replaced under a lock, and renewed through the
// component's own reconnect once its connection is lost.

#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "corvane-integration/errors/integration_error.hpp"

namespace corvane::integration::peers {

template <class Client>
class ClientSlot {
 public:
  explicit ClientSlot(Client client) : client_(std::move(client)) {}

  [[nodiscard]] Client get() const {
    std::lock_guard lock(mutex_);
    return client_;
  }

  void set(Client client) {
    std::lock_guard lock(mutex_);
    client_ = std::move(client);
  }

  //! The current client while it is connected; otherwise `reconnect()` (an
  //! awaitable answering success or an IntegrationError) runs first and the
  //! client it put in place is answered.
  template <class Reconnect>
  boost::asio::awaitable<tl::expected<Client, errors::IntegrationError>> connected(Reconnect reconnect) {
    auto current = get();
    if (current.is_connected()) co_return current;
    auto reconnecting = reconnect();
    auto renewed = co_await std::move(reconnecting);
    if (!renewed) co_return tl::unexpected(std::move(renewed.error()));
    co_return get();
  }

 private:
  mutable std::mutex mutex_;
  Client client_;
};

}  // namespace corvane::integration::peers

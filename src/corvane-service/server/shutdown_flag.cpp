#include "corvane-service/server/shutdown_flag.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::service::server {

ShutdownFlag::ShutdownFlag(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

ShutdownFlag::~ShutdownFlag() { notify_all(); }

ShutdownFlag::Reader ShutdownFlag::reader() {
  auto channel = std::make_shared<Reader::Channel>(executor_, 1);
  std::lock_guard lock(mutex_);
  readers_.push_back(channel);
  return Reader(std::move(channel));
}

void ShutdownFlag::notify_all() {
  std::lock_guard lock(mutex_);
  // A full channel already holds a wake-up: one is enough.
  for (auto& channel : readers_) (void)channel->try_send(boost::system::error_code{});
}

void ShutdownFlag::write(bool value) {
  {
    std::lock_guard lock(mutex_);
    if (readers_.empty()) return;
    value_ = value;
  }
  notify_all();
}

bool ShutdownFlag::value() const {
  std::lock_guard lock(mutex_);
  return value_;
}

std::size_t ShutdownFlag::readers() const {
  std::lock_guard lock(mutex_);
  return readers_.size();
}

boost::asio::awaitable<void> ShutdownFlag::Reader::changed() {
  boost::system::error_code ec;
  co_await channel_->async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

}  // namespace corvane::service::server

#include "corvane-service/server/shutdown_flag.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::service::server {

ShutdownFlag::ShutdownFlag(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

ShutdownFlag::~ShutdownFlag() { notify_all(); }

ShutdownFlag::Reader ShutdownFlag::reader() {
  auto state = std::make_shared<Reader::State>(executor_);
  std::lock_guard lock(mutex_);
  readers_.push_back(state);
  return Reader(std::move(state));
}

void ShutdownFlag::notify_all() {
  std::lock_guard lock(mutex_);
  // A full channel already holds a wake-up: one is enough.
  for (auto& reader : readers_) {
    reader->notified.store(true);
    (void)reader->channel.try_send(boost::system::error_code{});
  }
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
  co_await state_->channel.async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

}  // namespace corvane::service::server

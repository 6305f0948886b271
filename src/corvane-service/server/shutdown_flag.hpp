#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace corvane::service::server {

// The shutdown flag: one writer, any number of readers. A reader made from
// the writer wakes for the next write or for the writer's end (the flag
// closes), whichever comes first, also when it happened before the reader
// began to wait.
//
// Thread safety: the writer and the readers may live on different threads;
// the list of readers is guarded by the state's mutex.
class ShutdownFlag {
 public:
  class Reader {
   public:
    // Completes once the flag was written or closed after this reader was made.
    boost::asio::awaitable<void> changed();
    // Whether the flag was written or closed since this reader was made. A
    // wait raced against another operation (`changed() || accept`) may take
    // the wake-up and lose the race: a loop checks this before it waits again.
    [[nodiscard]] bool notified() const { return state_->notified.load(); }

   private:
    friend class ShutdownFlag;
    using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    struct State {
      explicit State(const boost::asio::any_io_executor& executor) : channel(executor, 1) {}
      Channel channel;
      std::atomic<bool> notified{false};
    };
    explicit Reader(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  explicit ShutdownFlag(boost::asio::any_io_executor executor);
  ~ShutdownFlag();  // closes the flag
  ShutdownFlag(const ShutdownFlag&) = delete;
  ShutdownFlag& operator=(const ShutdownFlag&) = delete;

  [[nodiscard]] Reader reader();
  // Stores `value` and wakes every reader. With no reader nothing is stored.
  void write(bool value);
  [[nodiscard]] bool value() const;
  [[nodiscard]] std::size_t readers() const;

 private:
  void notify_all();
  boost::asio::any_io_executor executor_;
  mutable std::mutex mutex_;
  bool value_ = false;                                  // guarded by mutex_
  std::vector<std::shared_ptr<Reader::State>> readers_;  // guarded by mutex_
};

}  // namespace corvane::service::server

#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvane-service/net/shutdown_watch.hpp"

namespace corvane::service::server {

// The shutdown flag: one writer, any number of readers. A reader made from
// the writer sees the next write or the writer's end (the flag closes),
// whichever comes first, also when it happened before the reader began to
// wait.
//
// Thread safety: the writer and the readers may live on different threads;
// the list of readers is guarded by mutex_. A write or the close only fires
// each reader's watch, on the writer's thread: what waits on a reader
// learns of it on its own strand (net::ConnectionStop), so the writer's
// thread never completes an operation of a race it takes part in.
class ShutdownFlag {
 public:
  class Reader {
   public:
    // Completes once the flag was written or closed after this reader was
    // made; resumes the caller on its own executor.
    boost::asio::awaitable<void> changed();
    // Whether the flag was written or closed since this reader was made.
    [[nodiscard]] bool notified() const { return watch_.fired(); }
    // Fires once the flag is written or closed after this reader was made.
    // A wait raced against another operation (an accept) waits on it
    // through a net::ConnectionStop made on the race's strand.
    [[nodiscard]] const net::ShutdownWatch& watch() const { return watch_; }

   private:
    friend class ShutdownFlag;
    explicit Reader(net::ShutdownWatch watch) : watch_(std::move(watch)) {}
    net::ShutdownWatch watch_;
  };

  ShutdownFlag() = default;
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
  mutable std::mutex mutex_;
  bool value_ = false;                       // guarded by mutex_
  std::vector<net::ShutdownWatch> readers_;  // guarded by mutex_
};

}  // namespace corvane::service::server

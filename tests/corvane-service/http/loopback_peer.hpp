#pragma once

// A peer of the service family on a loopback port, for the health probes:
// it answers every "health.liveness" line with a result, answers without
// one, or accepts and never answers. And a scoped environment variable,
// since the probes read the process environment when they run.

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

namespace corvane::service::http::testing {

class LoopbackPeer {
 public:
  enum class Mode { Alive, NoResult, Silent };

  explicit LoopbackPeer(Mode mode) : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}), mode_(mode) {
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackPeer() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    // Wakes the blocking accept.
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // The endpoint's JSON form, as CAPABILITY_*_ENDPOINT holds it.
  [[nodiscard]] std::string endpoint_json() const {
    return R"({"transport":"tcp","host":"127.0.0.1","port":)" + std::to_string(port()) + "}";
  }

 private:
  void serve() {
    while (true) {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket socket = acceptor_.accept(ec);
      {
        std::lock_guard lock(mutex_);
        if (stop_ || ec) return;
      }
      if (mode_ == Mode::Silent) {
        held_.push_back(std::move(socket));  // open, never answered
        continue;
      }
      std::string line;
      boost::asio::read_until(socket, boost::asio::dynamic_buffer(line), '\n', ec);
      const std::string reply = mode_ == Mode::Alive ? R"({"jsonrpc":"2.0","result":{"alive":true},"id":1})" "\n"
                                                     : R"({"jsonrpc":"2.0","id":1})" "\n";
      boost::asio::write(socket, boost::asio::buffer(reply), ec);
    }
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  Mode mode_;
  std::vector<boost::asio::ip::tcp::socket> held_;
  std::mutex mutex_;
  bool stop_ = false;
  std::thread thread_;
};

// Sets a process environment variable for the scope, then removes it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() { ::unsetenv(name_.c_str()); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
};

}  // namespace corvane::service::http::testing

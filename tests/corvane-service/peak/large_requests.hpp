#pragma once

// What the tests of requests as long as a listener takes share: how long
// that is, and the service's trace at info while they run.

#include <cstddef>
#include <memory>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "corvane-service/http/extract.hpp"
#include "corvane-service/listener/tcp_jsonrpc_listener.hpp"
#include "corvane-service/rpc/frame.hpp"
#include "peak_service.hpp"

namespace corvane::service::peak {

// The most a request may be on `listener`: an HTTP body, a line, a frame.
[[nodiscard]] inline std::size_t request_limit(Listener listener) {
  switch (listener) {
    case Listener::Http: return http::kBodyLimit;
    case Listener::Line: return listener::kMaxRequestLine;
    case Listener::Typed: return rpc::kMaxFramePayload;
  }
  return 0;
}

// The trace at info, as the service runs by default, written nowhere, for
// as long as this lives. Made once the service is made, which quiets the
// default logger.
class TraceAtInfo {
 public:
  TraceAtInfo() : before_(spdlog::default_logger()) {
    auto quiet = std::make_shared<spdlog::logger>("at-info", std::make_shared<spdlog::sinks::null_sink_mt>());
    quiet->set_level(spdlog::level::info);
    spdlog::set_default_logger(std::move(quiet));
  }
  ~TraceAtInfo() { spdlog::set_default_logger(before_); }
  TraceAtInfo(const TraceAtInfo&) = delete;
  TraceAtInfo& operator=(const TraceAtInfo&) = delete;

 private:
  std::shared_ptr<spdlog::logger> before_;
};

}  // namespace corvane::service::peak

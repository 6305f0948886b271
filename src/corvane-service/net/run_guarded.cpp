/*
 * A loop that re-enters the context's run() after each escaped exception and leaves on a normal
 * return.
 */
#include "corvane-service/net/run_guarded.hpp"

#include <exception>

#include <spdlog/spdlog.h>

namespace corvane::service::net {

void run_guarded(boost::asio::io_context& context, std::string_view who) {
  for (;;) {
    try {
      // Needs no restart() after a throw.
      context.run();
      return;
    } catch (const std::exception& e) {
      spdlog::error("{}: a task failed and was dropped: {}", who, e.what());
    } catch (...) {
      spdlog::error("{}: a task failed and was dropped", who);
    }
  }
}

}  // namespace corvane::service::net

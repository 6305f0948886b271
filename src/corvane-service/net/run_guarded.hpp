#pragma once

#include <string_view>

#include <boost/asio/io_context.hpp>

namespace corvane::service::net {

// Runs `context` on the calling thread until it runs out of work or is
// stopped. An exception that escapes a handler is logged (with `who`) and the
// context goes on running: nothing a connection does ends a worker thread.
void run_guarded(boost::asio::io_context& context, std::string_view who);

}  // namespace corvane::service::net

#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace corvane::service::bin {

// The process's one command: parses the arguments (after the program name),
// runs the command they name and returns the process exit code.
boost::asio::awaitable<int> run_command(std::vector<std::string> args);

}  // namespace corvane::service::bin

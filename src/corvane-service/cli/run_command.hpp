#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace corvane::service::cli {

// The process's one command: parses the arguments (after the program name),
// runs the command they name and returns the process exit code.
boost::asio::awaitable<int> run_command(std::vector<std::string> args);

// The `capabilities` command: the report on standard output in one write; 0.
int run_capabilities();

// The `socket` command: the resolved socket path on standard output; 0.
int run_socket();

}  // namespace corvane::service::cli

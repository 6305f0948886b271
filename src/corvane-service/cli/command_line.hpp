#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "corvane-core/identity/env_lookup.hpp"
#include "corvane-service/cli/server_config.hpp"

namespace corvane::service::cli {

// The `server` command's options as given (command line over environment
// over default), before they are turned into a ServerConfig.
struct ServerArgs {
  std::optional<std::string> port;
  std::optional<std::uint16_t> http_port;
  std::string http_address = "127.0.0.1:0";
  std::string rpc_address = "127.0.0.1:0";
  std::string storage = "memory";
  std::optional<std::string> storage_path;
  std::string log_level = "info";
  bool no_rpc = false;
  std::optional<std::string> socket;
  std::optional<std::string> transport_endpoint;
};

struct StatusCommand {
  std::string address;
};
struct CapabilitiesCommand {};
struct SocketCommand {};

// The process ends at once: help, version, or a rejected command line.
struct ExitNow {
  int code = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

using Command = std::variant<ServerArgs, StatusCommand, CapabilitiesCommand, SocketCommand, ExitNow>;

// Reads the command line (arguments after the program name). Options fall
// back to their environment variables, read from the process environment.
// Help and version end with 0 on standard output; no arguments at all gives
// the root help on standard error and 2; every other rejection gives the
// parser's message and 2.
[[nodiscard]] Command parse_command_line(const std::vector<std::string>& args);

// Turns the options into the server's settings: the HTTP port shorthand,
// --port, the injected endpoint (a "uds" endpoint's path becomes the
// socket) and AMBREL_BIND_MODE read through `lookup`. An unusable --port or
// endpoint ends the process with 2 and its message.
[[nodiscard]] tl::expected<ServerConfig, ExitNow> prepare_server_config(ServerArgs args,
                                                                        const core::identity::EnvLookup& lookup);

}  // namespace corvane::service::cli

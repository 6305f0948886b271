#pragma once

#include <optional>
#include <string>

#include "corvane-core/identity/transport_endpoint.hpp"
#include "corvane-service/cli/socket_addr.hpp"

namespace corvane::service::cli {

// The `server` command's settings, prepared from its options.
struct ServerConfig {
  std::string http_address;  // "127.0.0.1:<http-port>" when --http-port is given, else --http-address
  std::string rpc_address;
  std::string storage;
  std::optional<std::string> storage_path;
  std::string log_level;
  bool no_rpc = false;
  std::optional<std::string> socket;  // an injected "uds" endpoint's path, else --socket
  std::optional<core::identity::TransportEndpoint> transport_endpoint;
  std::optional<SocketAddr> tcp_address;  // --port, when given
  bool tcp_only = false;                  // AMBREL_BIND_MODE equals "tcp_only", ignoring ASCII case

  friend bool operator==(const ServerConfig&, const ServerConfig&) = default;
};

}  // namespace corvane::service::cli

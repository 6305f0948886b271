#include "corvane-service/server/run_server.hpp"

#include <cstdio>

namespace corvane::service::server {

boost::asio::awaitable<int> run_server(cli::ServerConfig) {
  std::fputs("Error: this build has no HTTP front end yet\n", stderr);
  co_return 1;
}

}  // namespace corvane::service::server

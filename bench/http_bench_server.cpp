// The service's HTTP router over an in-memory store filled with braids, for
// load generators outside the process (bench/http_bench.sh). Prints the
// port, the identifier of one stored braid and the braid.get answer body
// (for the static-file comparison), then serves until stdin closes.
//
//   http_bench_server [braids=100000] [threads=4] [body-file]

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "corvane-core/encoding/api.hpp"
#include "corvane-core/hash/sha256.hpp"
#include "corvane-service/app/app_state.hpp"
#include "corvane-service/http/server.hpp"
#include "corvane-service/http/service_router.hpp"
#include "corvane-service/jsonrpc/response.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/spdlog.h>

namespace {

using namespace corvane;

}  // namespace

int main(int argc, char** argv) {
  const std::size_t braids = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const unsigned threads = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 4;

  // The permissive gate warns on every unauthenticated call; the load
  // generators make millions of them.
  spdlog::set_level(spdlog::level::err);
  service::app::AppOptions options;
  options.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  auto state = service::app::AppState::new_memory(core::agents::Did("did:key:bench"), options);

  // Filled straight through the store, as braid.create would.
  std::string first_id;
  std::string first_body;
  {
    boost::asio::io_context io;
    for (std::size_t i = 0; i < braids; ++i) {
      core::types::BraidMetadata metadata;
      metadata.tags.emplace_back("bench");
      auto braid = state.factory->from_hash(core::hash::sha256("braid " + std::to_string(i)), "text/plain",
                                            100 + i % 1000, std::move(metadata));
      if (!braid) {
        std::cerr << "build failed: " << braid.error().to_string() << "\n";
        return 1;
      }
      auto put = boost::asio::co_spawn(io, state.store->put(*braid), boost::asio::use_future);
      io.run();
      io.restart();
      if (!put.get()) return 1;
      if (i == 0) {
        first_id = braid->id.str();
        first_body = service::jsonrpc::response_text(
            service::jsonrpc::JsonRpcResponse::success(1, core::encoding::to_json_value(*braid)));
      }
    }
  }
  if (argc > 3) std::ofstream(argv[3], std::ios::binary) << first_body;

  service::http::ServerOptions server_options;
  server_options.threads = threads;
  service::http::HttpServer server(
      std::make_shared<const service::http::Router>(service::http::create_router(state, {})), server_options);
  auto port = server.start("127.0.0.1", 0);
  if (!port) {
    std::cerr << port.error() << "\n";
    return 1;
  }
  std::cout << *port << " " << first_id << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server.shutdown();
  return 0;
}

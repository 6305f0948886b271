// The service's HTTP router over an in-memory store filled with braids, for
// load generators outside the process (bench/http_bench.sh). Prints the
// port, the identifier of one stored braid and the braid.get answer body
// (for the static-file comparison), the content hash at the end of a
// 100-deep derivation chain and the root hash of a 1,000-node derivation
// graph, then serves until stdin closes.
//
//   http_bench_server [braids=100000] [threads=4] [body-file]

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "corvane-core/encoding/api.hpp"
#include "corvane-core/hash/sha256.hpp"
#include "corvane-service/app/app_state.hpp"
#include "corvane-service/http/server.hpp"
#include "corvane-service/jsonrpc/response.hpp"
#include "corvane-service/server/service_router.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

namespace {

using namespace corvane;

// Stores a braid with the hash, deriving from the given hashes.
bool put_derived(const service::app::AppState& state, boost::asio::io_context& io, const std::string& hash,
                 const std::vector<std::string>& parents) {
  auto braid = state.factory->from_hash(core::types::ContentHash(hash), "text/plain", 10, std::nullopt);
  if (!braid) return false;
  for (const auto& p : parents) {
    braid->was_derived_from.push_back(core::entities::EntityReference::by_hash(core::types::ContentHash(p)));
  }
  auto put = boost::asio::co_spawn(io, state.store->put(*braid, core::memory::unlimited()), boost::asio::use_future);
  io.run();
  io.restart();
  return put.get().has_value();
}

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
      auto put =
          boost::asio::co_spawn(io, state.store->put(*braid, core::memory::unlimited()), boost::asio::use_future);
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

  // chain-0 derives from chain-1, …, chain-99 from nothing; graph-i derives
  // from graph-(2i+1) and graph-(2i+2) while those exist (1,000 nodes, nine
  // levels below the root).
  {
    boost::asio::io_context io;
    for (int i = 0; i < 100; ++i) {
      std::vector<std::string> parents;
      if (i + 1 < 100) parents.push_back("chain-" + std::to_string(i + 1));
      if (!put_derived(state, io, "chain-" + std::to_string(i), parents)) return 1;
    }
    for (int i = 0; i < 1000; ++i) {
      std::vector<std::string> parents;
      for (int c : {2 * i + 1, 2 * i + 2}) {
        if (c < 1000) parents.push_back("graph-" + std::to_string(c));
      }
      if (!put_derived(state, io, "graph-" + std::to_string(i), parents)) return 1;
    }
  }

  service::http::ServerOptions server_options;
  server_options.threads = threads;
  service::http::HttpServer server(
      std::make_shared<const service::http::Router>(service::server::create_router(state, {})), server_options);
  auto port = server.start("127.0.0.1", 0);
  if (!port) {
    std::cerr << port.error() << "\n";
    return 1;
  }
  std::cout << *port << " " << first_id << " chain-0 graph-0" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server.shutdown();
  return 0;
}

#pragma once

// Every call a client can make of the service, as data: every JSON-RPC
// method, every REST route and every typed RPC operation, each with an input
// as large as it can take where it takes one, over a store holding large
// braids and a deep provenance graph.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "peak_service.hpp"
#include "wire.hpp"

namespace corvane::service::peak {

// What the store holds before a call, stored over the wire the first time
// a call needs it, once for each service.
class Seed {
 public:
  explicit Seed(const PeakService& service) : service_(service) {}

  // Braids of the service's agent, each with a large "metadata.custom" of
  // nested arrays, tagged "seed-big", content hashes "sha256:…".
  [[nodiscard]] const std::vector<std::string>& big_ids();
  [[nodiscard]] const std::vector<std::string>& big_hashes();
  // The agent of braids with many tags, stored by no other agent.
  [[nodiscard]] std::string_view owner();
  // The root of a provenance graph several levels deep, each braid with
  // many tags and an agent of its own, every braid derived from every braid
  // of the level below.
  [[nodiscard]] const std::string& graph_root_hash();
  // The root of a braid derived from many others, each of an agent with a
  // long identifier: an attribution of it credits many long texts.
  [[nodiscard]] const std::string& credited_root_hash();

 private:
  const PeakService& service_;
  std::vector<std::string> big_ids_;
  std::vector<std::string> big_hashes_;
  bool owned_ = false;
  std::string graph_root_hash_;
  std::string credited_root_hash_;
};

// What a row's call is made from.
struct CallContext {
  const PeakService& service;
  Seed& seed;
  Listener listener;
  std::string row;    // the case's own name: what its call stores is its own
  std::size_t input;  // the size the call's input comes near, within the listener's limit
};

// Which front end a row speaks to: JSON-RPC rows go to the HTTP server and
// to the newline TCP listener, REST rows to the HTTP server, typed rows to
// the typed RPC listener.
enum class Front { JsonRpc, Rest, Typed };

// Whether a row also runs over the in-memory store, where it holds and
// copies what it reads or stores differently.
enum class Stores { Persistent, Both };

// Which service a row's call goes to: the one whose store holds the seed,
// where calls store little, or one whose calls store large braids and whose
// store no call scans, so that no call's cost grows with what others stored.
enum class Target { Seeded, Scratch };

struct Row {
  // A JSON-RPC row is named by its method, a typed row by its operation.
  std::string_view name;
  Front front;
  Stores stores;
  Target target;
  Outcome outcome;
  // The call; may store first what the call acts on.
  Call (*make)(const CallContext& setup);
  // A REST row's route, as the router names it ("GET /api/v1/braids/{id}").
  std::string_view route = {};
};

[[nodiscard]] std::span<const Row> rows();

// The route the JSON-RPC rows take over HTTP.
inline constexpr std::string_view kJsonRpcRoute = "POST /jsonrpc";

// Whether `call`, a REST call, takes `route`: its verb, and its target's
// path (the query left out) segment by segment, a "{name}" segment taking
// any segment that is not empty.
[[nodiscard]] bool takes_route(const RestCall& call, std::string_view route);

}  // namespace corvane::service::peak

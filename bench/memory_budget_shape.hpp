#pragma once

// What a shape of the memory budget bench is made of (memory_budget_bench.cpp
// runs it): the bench's settings, the groups of clients a shape loads the
// server with, and the requests they send. Each family of shapes lives in a
// file of its own and makes its shapes from these.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-core/hash/sha256.hpp"
#include "corvane-service/rpc/client.hpp"
#include "corvane-service/rpc/frame.hpp"

namespace memory_budget {

namespace rpc = corvane::service::rpc;

inline constexpr std::size_t kMiB = 1024 * 1024;
// The largest HTTP body the server takes.
inline constexpr std::size_t kHttpBodyLimit = 2 * kMiB;
// A client gives up on a connection that sends or takes nothing for this long.
inline constexpr auto kSocketLimit = std::chrono::seconds(60);

struct Settings {
  std::string binary;
  std::string shape = "default";
  std::optional<int> connections;
  std::optional<int> requests;
  double interval = 25;
  double settle = 5;
  std::optional<double> hold;
  std::size_t read_bytes = 4096;
  double read_every = 5;
  std::optional<int> braids;
  std::size_t braid_bytes = 1400;
  std::optional<std::string> storage;     // "memory" or "oskel"; unset: the shape's
  std::optional<std::size_t> members;     // identifiers of a meta-braid
  std::optional<int> contributions;       // contributions of a recorded session
  std::optional<std::string> budget_mb;
  std::optional<std::string> auth_mode;
  std::optional<double> sigint_after;
  bool sigint = true;                     // the run with one SIGINT under the load (--sigint-after off: none)
  double sigint_limit = 120;              // how long the server may take to exit after it
  double duration = 20;                   // how long looping clients loop in the measured load
  std::optional<std::size_t> ledger_bytes;  // of a recorded session's ledger entry
  double rss_cap_mib = 8192;
};

// ---------------------------------------------------------------------------
// Shapes.

enum class Listener { Http, Tcp, Rpc };

inline const char* listener_name(Listener l) {
  switch (l) {
    case Listener::Http: return "HTTP";
    case Listener::Tcp: return "TCP";
    case Listener::Rpc: return "typed RPC";
  }
  return "?";
}

enum class Send {
  AtOnce,    // the whole request at once
  Spread,    // spread evenly over the interval
  Together,  // all but its last byte, then the last byte when the shape's clients are there (Gate)
};
enum class Read {
  Whole,   // at full speed
  Slowly,  // paced until the hold ends
  Later,   // nothing until the hold ends
};

// Connections of one kind: each sends its requests one after another and
// reads each answer.
struct Group {
  std::string name{};
  Listener listener = Listener::Tcp;
  int connections = 0;
  std::vector<std::string> requests{};
  Send send = Send::AtOnce;
  Read read = Read::Whole;
  // Requests of each connection, in place of `requests` when not empty.
  std::vector<std::vector<std::string>> own{};
  // Writes: per connection and request, the newline TCP lines that read
  // back what the request stored; what each request was answered is kept.
  std::vector<std::vector<std::vector<std::string>>> checks{};
  bool rest = false;        // HTTP answers are REST, not JSON-RPC
  bool background = false;  // repeats its requests until the other groups' clients are done
  // Repeats its requests until the load ends: in the measured load after
  // --duration seconds, under a SIGINT once the server has exited.
  bool loop = false;
  // Makes each connection's requests as it goes, in place of `requests`:
  // its `n`th request (from 0).
  std::function<std::string(int connection, long n)> next{};
  // Per request of each connection: what it is, for writes reported one by one.
  std::vector<std::string> labels{};
  double start_after = 0;   // seconds before the first request
  std::chrono::seconds wait = kSocketLimit;  // a client gives up on a server silent this long

  [[nodiscard]] const std::vector<std::string>& requests_of(int connection) const {
    return own.empty() ? requests : own[static_cast<std::size_t>(connection)];
  }
};

inline Group group(std::string name, Listener listener, int connections, std::vector<std::string> requests, Send send,
            Read read) {
  return {.name = std::move(name),
          .listener = listener,
          .connections = connections,
          .requests = std::move(requests),
          .send = send,
          .read = read};
}

// A request sent, and its answer read, before the load: what the load
// reads.
struct SetupCall {
  std::string name;
  Listener listener = Listener::Tcp;
  std::string request;
};

struct Shape {
  std::string description;
  std::vector<Group> groups;
  bool store = false;  // fill the store first
  int braids = 6000;   // braids it is filled with (--braids)
  bool persistent = false;  // the persistent store, in a fresh directory (--storage)
  std::vector<SetupCall> setup;
  // Once measured, the server is stopped and started again on the same
  // store, and the same load measured again.
  bool reopen = false;
  std::optional<std::string> auth_mode;
  double hold = 0;
  // The groups run one after another, each alone on the server, in place
  // of all at once.
  bool in_turn = false;
  std::string variant;  // how this load differs from the shape's, for its rows
};

// ---------------------------------------------------------------------------
// Requests.

inline std::string as_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

inline std::string http_post(const std::string& body) {
  return "POST /jsonrpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Pads a JSON text with spaces before its last character to exactly `size`.
inline std::string padded(std::string json, std::size_t size) {
  if (json.size() < size) json.insert(json.size() - 1, size - json.size(), ' ');
  return json;
}

// A typed RPC frame of exactly 8 MiB of payload made by `make(n)`, `n`
// being the size of its variable part.
template <class Make>
inline std::string frame_of_8_mib(Make make, std::size_t guess) {
  std::size_t n = guess;
  for (int round = 0; round < 8; ++round) {
    const auto frame = make(n);
    const std::size_t payload = frame.size() - rpc::kFrameHeaderSize;
    if (frame.size() > rpc::kFrameHeaderSize && payload == rpc::kMaxFramePayload) return as_text(frame);
    if (frame.size() <= rpc::kFrameHeaderSize) {
      n -= 16;  // too large: nothing was framed
    } else {
      n += rpc::kMaxFramePayload - payload;
    }
  }
  std::fprintf(stderr, "could not build an 8 MiB frame\n");
  std::exit(1);
}

inline std::string typed_frame(rpc::CorvaneRpcRequest request) {
  return as_text(rpc::request_frame(1, request, rpc::RelativeDeadline{120, 0}));
}

inline std::string hash_of(const std::string& seed) { return corvane::core::hash::sha256(seed).str(); }

// The identifier of a braid made of content `hash`.
inline std::string braid_id_of(const std::string& hash) { return "urn:braid:" + hash; }

// A JSON-RPC call as one text, without the line feed.
inline std::string jsonrpc_call(std::string_view method, const std::string& params, std::uint64_t id = 1) {
  return R"({"jsonrpc":"2.0","method":")" + std::string(method) + R"(","params":)" + params + R"(,"id":)" +
         std::to_string(id) + "}";
}

// ---------------------------------------------------------------------------
// The families: each makes the shapes it names into `shape` (its
// description and groups; the runner applies --storage and --braids after)
// and answers whether `s.shape` is one of them.

// memory_budget_largest_requests.cpp: the largest requests each listener
// reads, at once (default, parsed-tcp, parsed-http, decoded-rpc, mixed,
// mixed-plain).
bool largest_requests_shape(const Settings& s, Shape& shape);
// memory_budget_large_texts.cpp: creates with one text member as long as a
// frame or a line takes, at once (typed-creates-*, large-texts-mixed).
bool large_texts_shape(const Settings& s, Shape& shape);

}  // namespace memory_budget

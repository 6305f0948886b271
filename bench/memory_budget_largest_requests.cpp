// The largest requests each listener reads, many at once:
//
//   default          N (96) connections each on the typed RPC and newline TCP
//                    ports; each sends R (2) valid requests of 8 MiB, one
//                    after another, each spread over --interval (25) s, and
//                    reads each answer.
//   parsed-tcp       N (7) newline TCP lines of 8 MiB of "[[],[],…]" that
//                    complete together.
//   parsed-http      the same as N (28) HTTP JSON-RPC bodies of 2 MiB, the
//                    HTTP body limit (28 × 2 MiB = 7 × 8 MiB).
//   decoded-rpc      N (4) typed RPC frames of 8 MiB that complete together,
//                    each a create_meta_braid of ≈8.4 M empty ids.
//   mixed            N (32) newline TCP lines as in parsed-tcp and N/2 typed
//                    RPC frames as in decoded-rpc, all completing together.
//   mixed-plain      the same with the requests of the default shape.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "memory_budget_shape.hpp"

namespace memory_budget {

namespace {

// 8 MiB whose answer is small: an agent's braids, for an agent of 8 MiB.
std::string agent_frame(std::uint64_t id) {
  return frame_of_8_mib(
      [id](std::size_t pad) {
        const corvane::core::agents::Did agent("did:key:" + std::string(pad, 'a'));
        return rpc::request_frame(id, rpc::CorvaneRpcRequest{rpc::request::BraidsByAgent{agent}},
                                  rpc::RelativeDeadline{120, 0});
      },
      rpc::kMaxFramePayload - 64);
}

// 8 MiB decoded into ≈8.4 M braid ids: a meta-braid over empty ids.
std::string meta_braid_frame() {
  return frame_of_8_mib(
      [](std::size_t n) {
        rpc::request::CreateMetaBraid meta{
            std::vector<corvane::core::types::BraidId>(n, corvane::core::types::BraidId(std::string())),
            corvane::core::braid::SummaryType(corvane::core::braid::SummaryType::Custom{"bench"})};
        return rpc::request_frame(1, rpc::CorvaneRpcRequest{std::move(meta)}, rpc::RelativeDeadline{120, 0});
      },
      rpc::kMaxFramePayload - 64);
}

// A JSON-RPC line of exactly 8 MiB (line feed not counted): a small query
// behind white space.
std::string padded_query_line(int id) {
  const std::string query =
      R"({"jsonrpc":"2.0","method":"braid.query","params":{"filter":{}},"id":)" + std::to_string(id) + "}";
  return std::string(rpc::kMaxFramePayload - query.size(), ' ') + query + "\n";
}

// A batch of `size` bytes of empty arrays: each an invalid request, the
// whole a parsed form of millions of values.
std::string empty_arrays(std::size_t size) {
  std::string s = "[[]";
  while (s.size() + 4 <= size) s += ",[]";
  return padded(s + "]", size);
}

}  // namespace

bool largest_requests_shape(const Settings& s, Shape& shape) {
  const auto count = [&](int fallback) { return s.connections.value_or(fallback); };
  if (s.shape == "default") {
    Group frames = group("8 MiB frames (braids_by_agent)", Listener::Rpc, count(96), {}, Send::Spread, Read::Whole);
    Group lines = group("8 MiB lines (padded braid.query)", Listener::Tcp, count(96), {}, Send::Spread, Read::Whole);
    const int requests = s.requests.value_or(2);
    for (int r = 0; r < requests; ++r) {
      frames.requests.push_back(agent_frame(static_cast<std::uint64_t>(r + 1)));
      lines.requests.push_back(padded_query_line(r + 1));
    }
    shape.groups = {std::move(frames), std::move(lines)};
    shape.description = "each connection sends " + std::to_string(requests) + " valid requests of 8 MiB, each over " +
                        std::to_string(static_cast<int>(s.interval)) + " s, and reads each answer";
  } else if (s.shape == "parsed-tcp") {
    shape.groups.push_back(group("8 MiB lines of [[],[],...]", Listener::Tcp, count(7),
                            {empty_arrays(rpc::kMaxFramePayload) + "\n"}, Send::Together, Read::Whole));
    shape.description = "newline TCP lines of 8 MiB of empty arrays, completing together";
  } else if (s.shape == "parsed-http") {
    shape.groups.push_back(group("2 MiB bodies of [[],[],...]", Listener::Http, count(28),
                            {http_post(empty_arrays(kHttpBodyLimit))}, Send::Together, Read::Whole));
    shape.description = "HTTP JSON-RPC bodies of 2 MiB (the body limit) of empty arrays, completing together";
  } else if (s.shape == "decoded-rpc") {
    shape.groups.push_back(
        group("8 MiB create_meta_braid frames", Listener::Rpc, count(4), {meta_braid_frame()}, Send::Together, Read::Whole));
    shape.description = "typed RPC frames of 8 MiB, each a create_meta_braid of ~8.4 M empty ids, completing together";
  } else if (s.shape == "mixed") {
    const int n = count(32);
    shape.groups.push_back(group("8 MiB lines of [[],[],...]", Listener::Tcp, n, {empty_arrays(rpc::kMaxFramePayload) + "\n"},
                            Send::Together, Read::Whole));
    shape.groups.push_back(group("8 MiB create_meta_braid frames", Listener::Rpc, std::max(1, n / 2), {meta_braid_frame()},
                            Send::Together, Read::Whole));
    shape.description = "newline TCP lines and typed RPC frames of 8 MiB as in parsed-tcp and decoded-rpc, all completing together";
  } else if (s.shape == "mixed-plain") {
    const int n = count(32);
    shape.groups.push_back(group("8 MiB lines (padded braid.query)", Listener::Tcp, n, {padded_query_line(1)},
                            Send::Together, Read::Whole));
    shape.groups.push_back(group("8 MiB frames (braids_by_agent)", Listener::Rpc, std::max(1, n / 2), {agent_frame(1)},
                            Send::Together, Read::Whole));
    shape.description = "newline TCP lines and typed RPC frames of 8 MiB as in the default shape, all completing together";
  } else {
    return false;
  }
  return true;
}

}  // namespace memory_budget

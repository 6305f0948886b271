#pragma once

// A session for POST /compress that stores more than one braid.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::service::http::testing {

// Branches that mostly merge again, ending in two committed tips: a chain
// of four diamonds, then a split. Compressed into the session's braid and
// a summary over it, stored one after the other; both carry `session_id`.
inline std::string compress_session_body(const std::string& session_id) {
  nlohmann::json vertices = nlohmann::json::array();
  const auto vertex = [&](const std::string& id, const std::vector<std::string>& parents) {
    vertices.push_back({{"id", id},
                        {"data_hash", "sha256:" + id},
                        {"mime_type", "text/plain"},
                        {"size", 3},
                        {"parents", parents},
                        {"agent", "did:key:ann"},
                        {"committed", true}});
  };
  std::string last = "root";
  vertex(last, {});
  for (int i = 0; i < 4; ++i) {
    const std::string n = std::to_string(i);
    vertex("a" + n, {last});
    vertex("b" + n, {last});
    last = "m" + n;
    vertex(last, {"a" + n, "b" + n});
  }
  vertex("tip1", {last});
  vertex("tip2", {last});
  return nlohmann::json{{"session_id", session_id}, {"outcome", "committed"}, {"vertices", std::move(vertices)}}.dump();
}

}  // namespace corvane::service::http::testing

#pragma once

#include <string>
#include <vector>

#include "corvane-core/braid/braid.hpp"
#include "corvane-core/braid/builder.hpp"
#include "corvane-core/encoding/api.hpp"
#include "corvane-core/hash/sha256.hpp"
#include "corvane-store/query_filter.hpp"

namespace corvane::store::testing {

// A braid over the content `name`, with the given time, size, agent and MIME
// type; tags and family attributes are set by the caller when a test needs
// them.
inline core::braid::Braid make_braid(const std::string& name, std::uint64_t time = 1, std::uint64_t size = 1,
                                     const std::string& agent = "did:key:alice",
                                     const std::string& mime = "text/plain") {
  auto braid = core::braid::Braid::builder()
                   .data_hash(core::hash::sha256(name))
                   .mime_type(mime)
                   .with_size(size)
                   .attributed_to(core::agents::Did(agent))
                   .build();
  core::braid::Braid b = std::move(braid).value();
  b.generated_at_time = core::types::Timestamp(time);
  return b;
}

// A filter set up by `set`.
template <class F>
QueryFilter make_filter(F&& set) {
  QueryFilter f;
  set(f);
  return f;
}

// Braids have no equality; two are the same when their JSON-LD texts are.
inline std::string text_of(const core::braid::Braid& b) { return core::encoding::to_json_text(b); }
inline std::string text_of(const std::optional<core::braid::Braid>& b) { return b ? text_of(*b) : "none"; }

inline std::vector<std::string> ids_of(const std::vector<core::braid::Braid>& braids) {
  std::vector<std::string> out;
  for (const auto& b : braids) out.push_back(b.id.str());
  return out;
}

}  // namespace corvane::store::testing

#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "corvane-core/braid/braid.hpp"
#include "corvane-query/query_engine.hpp"
#include "corvane-service/access/privacy.hpp"
#include "corvane-service/backend/braid_backend.hpp"

namespace corvane::service::access {

// The braid an answer about a content hash is computed from (an attribution
// chain, its rewards or ranking, a witness of it), read once and checked for
// the caller. The answer must be computed from `braid` itself, never from a
// second read: a braid stored under the hash in between was never checked.
struct RootBraid {
  // The braid the engine starts from, when the caller may read it.
  std::optional<core::braid::Braid> braid;
  // The read's refusal of that braid, when the caller may not read it.
  std::optional<ReadRefusal> refusal;
};

// Reads the braid with this content hash as the engine does and checks it:
// neither member set when no braid has the hash (the engine's not-found).
// The braid read is taken from `memory` (as a store read's answer is).
[[nodiscard]] boost::asio::awaitable<query::QueryResult<RootBraid>> readable_root(
    std::shared_ptr<const query::QueryEngine> engine, const backend::BraidBackend& store, core::types::ContentHash hash,
    Caller caller, core::memory::Allowance& memory);

}  // namespace corvane::service::access

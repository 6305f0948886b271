#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "corvane-query/query_engine.hpp"
#include "corvane-service/access/privacy.hpp"
#include "corvane-service/backend/braid_backend.hpp"

namespace corvane::service::access {

// Whether the caller may have an answer computed from the braid with this
// content hash (an attribution chain, its rewards or ranking, a witness of
// it), refused as a read of that braid is: the read's refusal when the
// braid the engine would start from is one the caller may not read; none
// when the caller may read it or no braid has the hash (the engine then
// answers its own not-found).
[[nodiscard]] boost::asio::awaitable<query::QueryResult<std::optional<ReadRefusal>>> root_refusal(
    std::shared_ptr<const query::QueryEngine> engine, const backend::BraidBackend& store, core::types::ContentHash hash,
    Caller caller);

}  // namespace corvane::service::access

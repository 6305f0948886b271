#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "corvane-core/encoding/record.hpp"
#include "corvane-service/http/router.hpp"

namespace corvane::service::app {
struct AppState;
}

namespace corvane::service::rest {

// Query string of the provenance routes: no depth walks to the engine's
// default depth; other keys are ignored.
struct ProvenanceQuery {
  std::optional<std::uint32_t> depth;
};

// The answer of ".../prov-o": the same two members as the document.
struct ProvOResponse {
  nlohmann::json context;
  std::vector<nlohmann::json> graph;
};

// GET "/provenance/{hash}" and GET "/provenance/{hash}/prov-o", relative to
// the REST prefix: the PROV-O document of the derivation ancestry of the
// content hash, without the braids the caller (by the bearer token of the
// request) may not read. A hash nothing is stored under answers an empty
// "@graph".
[[nodiscard]] http::Router provenance_routes(std::shared_ptr<const app::AppState> state);

}  // namespace corvane::service::rest

template <>
struct corvane::core::encoding::Record<corvane::service::rest::ProvenanceQuery> {
  using T = corvane::service::rest::ProvenanceQuery;
  static constexpr std::string_view name = "ProvenanceQuery";
  static constexpr auto fields = std::make_tuple(field("depth", &T::depth));
};

template <>
struct corvane::core::encoding::Record<corvane::service::rest::ProvOResponse> {
  using T = corvane::service::rest::ProvOResponse;
  static constexpr std::string_view name = "ProvOResponse";
  static constexpr auto fields = std::make_tuple(field("@context", &T::context), field("@graph", &T::graph));
};

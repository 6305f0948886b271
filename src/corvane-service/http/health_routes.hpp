#pragma once

// GET "/health", "/health/detailed", "/live" and "/ready": whether the
// instance is alive, ready and healthy. Readiness and health rest on one
// store probe (counting every braid); the detailed answer also probes four
// peer capabilities, all at once, each bounded by 3 seconds.

#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "corvane-service/http/health_records.hpp"
#include "corvane-service/http/router.hpp"

namespace corvane::service::app {
struct AppState;
}

namespace corvane::service::http {

// The four routes, to be merged at the router's root.
[[nodiscard]] Router health_routes(std::shared_ptr<const app::AppState> state);

// "unhealthy" without a store; "degraded" when a present peer is not
// connected and says why; "healthy" otherwise.
[[nodiscard]] std::string_view determine_status(bool store_available,
                                                const std::optional<IntegrationStatus>& integrations) noexcept;

// One peer: "{capability}: no endpoint discoverable" without an endpoint;
// "liveness probe timed out" after 3 seconds; the probe's failure text; or
// connected with its address and the moment it answered.
boost::asio::awaitable<AmbrelStatus> probe_integration(std::string_view capability);

}  // namespace corvane::service::http

#pragma once

#include "corvane-service/http/cors.hpp"
#include "corvane-service/http/router.hpp"

namespace corvane::service::app {
struct AppState;
}

namespace corvane::service::server {

inline constexpr std::string_view kRestPrefix = "/api/v1";

// The service's one router: the REST routes under "/api/v1" (behind a valid
// "Authorization: Bearer" token while the method gate is enforced), POST
// "/jsonrpc", the health routes, and the CORS policy of `cors`. The router
// keeps its own copy of the state.
[[nodiscard]] http::Router create_router(const app::AppState& state,
                                         http::CorsPolicy cors = http::CorsPolicy::from_env());

}  // namespace corvane::service::server

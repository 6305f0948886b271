#pragma once

#include "corvane-service/http/router.hpp"

namespace corvane::service::app {
struct AppState;
}

namespace corvane::service::http {

inline constexpr std::string_view kRestPrefix = "/api/v1";

// The service's one router: the REST routes under "/api/v1" (behind a valid
// "Authorization: Bearer" token while the method gate is enforced), POST
// "/jsonrpc", and the CORS policy of `cors`. The router keeps its own copy
// of the state.
[[nodiscard]] Router create_router(const app::AppState& state, CorsPolicy cors = CorsPolicy::from_env());

}  // namespace corvane::service::http

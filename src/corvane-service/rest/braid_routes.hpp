#pragma once

#include <memory>

#include "corvane-service/http/router.hpp"

namespace corvane::service::app {
struct AppState;
}

namespace corvane::service::rest {

// The five braid routes, relative to the REST prefix: GET and POST
// "/braids", GET and DELETE "/braids/{id}", GET "/braids/hash/{hash}".
// Reads answer a braid the caller may not read (by the bearer token of the
// request) exactly as a braid that is not stored, and lists leave such
// braids out.
[[nodiscard]] http::Router braid_routes(std::shared_ptr<const app::AppState> state);

}  // namespace corvane::service::rest

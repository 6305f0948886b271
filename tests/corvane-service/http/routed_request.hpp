#pragma once

// One request handed to the service's router in this process, as the HTTP
// server hands it over from a loopback peer, without a socket: what its
// connection holds draws on `budget` from its first byte.

#include <memory>
#include <string>

#include "../rpc_harness.hpp"
#include "corvane-service/http/router.hpp"
#include "corvane-service/net/memory_budget.hpp"

namespace corvane::service::http::testing {

inline Response routed(const Router& router, Method method, std::string target, std::string body,
                       const std::shared_ptr<net::MemoryBudget>& budget) {
  Request request;
  request.method = method;
  request.method_text = std::string(method_name(method));
  request.target = std::move(target);
  request.split_target();
  request.content_type = body.empty() ? "" : "application/json";
  request.peer_loopback = true;
  request.body = std::move(body);
  request.memory = std::make_shared<net::ConnectionMemory>(budget, 0);
  return service::testing::run_sync(router.handle(request));
}

}  // namespace corvane::service::http::testing

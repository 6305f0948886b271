#pragma once

// The request the typed RPC tests send most: a liveness probe.

#include "corvane-service/rpc/request.hpp"

namespace corvane::service::testing {

inline rpc::CorvaneRpcRequest liveness() { return rpc::CorvaneRpcRequest{rpc::request::HealthLiveness{}}; }

}  // namespace corvane::service::testing

#pragma once

#include <string_view>

#include "corvane-core/trace/span.hpp"
#include "corvane-service/rpc/request.hpp"

namespace corvane::service::rpc {

// The module the operations' spans belong to.
inline constexpr std::string_view kServerTarget = "corvane_service::server";

// The info span a data operation runs in: named after the operation
// ("create_braid"), one field per argument named as the argument, holding
// numbers, flags and plain texts as they are and other values in their
// diagnostic form. Empty for the four probes, and when info is off.
[[nodiscard]] core::trace::Span operation_span(const CorvaneRpcRequest& request);

}  // namespace corvane::service::rpc

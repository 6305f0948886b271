#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

#include "corvane-core/trace/span.hpp"
#include "corvane-service/rpc/envelope.hpp"

namespace corvane::service::rpc {

// The module the connection's records and spans belong to.
inline constexpr std::string_view kRpcTarget = "corvane_service::rpc";

// The span a typed RPC request runs in: "RPC" at info level with
// rpc.trace_id, rpc.deadline, otel.kind and otel.name, the last recorded
// once the request is run. Empty when info is not enabled.
[[nodiscard]] core::trace::Span open_request_span(const RequestContext& context);

// The 128-bit trace identifier as 32 hex digits, most significant first.
[[nodiscard]] std::string trace_id_text(const std::array<std::uint8_t, 16>& id);

// `now` plus the relative deadline as UTC wall-clock text
// ("2026-01-02T03:04:05.000000006Z"); a deadline past the year 9999 shows
// as that year's last instant.
[[nodiscard]] std::string deadline_text(const RelativeDeadline& deadline, std::chrono::system_clock::time_point now);

}  // namespace corvane::service::rpc

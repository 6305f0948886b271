#pragma once

#include <cstdint>

namespace corvane::service::jsonrpc::codes {

// The complete set of codes the JSON-RPC side answers with.
inline constexpr std::int64_t kParseError = -32700;
inline constexpr std::int64_t kInvalidRequest = -32600;
inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kInvalidParams = -32602;
inline constexpr std::int64_t kInternalError = -32603;
inline constexpr std::int64_t kNotFound = -32004;
inline constexpr std::int64_t kPermissionDenied = -32001;

}  // namespace corvane::service::jsonrpc::codes

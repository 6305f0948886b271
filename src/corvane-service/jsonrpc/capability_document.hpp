#pragma once

// The capability document: the service's description of itself for peers
// and AI agents (methods, domains, transports, secure-transport block,
// expected peer capabilities, costs and dependencies). Peers parse it, so
// every member is a wire format. Built from constant data and two flags.

#include <nlohmann/json.hpp>

namespace corvane::service::jsonrpc {

// `tcp`: the newline-delimited TCP transport is announced ("tcp" joins
// "http" and "uds"). `secure_transport_required`: the "qorth" block's
// "required".
[[nodiscard]] nlohmann::json capability_document(bool tcp, bool secure_transport_required);

}  // namespace corvane::service::jsonrpc

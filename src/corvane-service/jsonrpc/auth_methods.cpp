#include "corvane-service/jsonrpc/auth_methods.hpp"

// g++ 12 reports the coroutine frame's own sized operator delete as
// mismatched with the operator new that allocated the frame (a false
// positive on Asio's awaitable frames after inlining).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "corvane-service/app/app_state.hpp"

namespace corvane::service::jsonrpc {

boost::asio::awaitable<HandlerResult> handle_auth_mode(const app::AppState& state, const Caller&, nlohmann::json, net::AnswerMemory&) {
  co_return nlohmann::json{{"mode", gate::mode_name(state.method_gate->mode())}};
}

boost::asio::awaitable<HandlerResult> handle_auth_check(const app::AppState& state, const Caller& caller,
                                                        nlohmann::json, net::AnswerMemory&) {
  nlohmann::json out = nlohmann::json::object();
  out["authenticated"] = caller.authenticated;
  out["enforcement"] = gate::mode_name(state.method_gate->mode());
  out["expires_in"] = nullptr;
  out["scope"] = nullptr;
  out["subject"] = nullptr;
  out["verified"] = false;
  co_return out;
}

boost::asio::awaitable<HandlerResult> handle_auth_peer_info(const app::AppState&, const Caller& caller,
                                                            nlohmann::json, net::AnswerMemory&) {
  nlohmann::json out = nlohmann::json::object();
  out["authenticated"] = caller.authenticated;
  out["origin"] = gate::origin_name(caller.origin);
  out["peer"] = nullptr;
  co_return out;
}

}  // namespace corvane::service::jsonrpc

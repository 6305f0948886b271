#include "corvane-service/jsonrpc/capabilities_methods.hpp"

// g++ 12 reports the coroutine frame's own sized operator delete as
// mismatched with the operator new that allocated the frame (a false
// positive on Asio's awaitable frames after inlining).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "corvane-service/app/app_state.hpp"
#include "corvane-service/jsonrpc/capability_document.hpp"

namespace corvane::service::jsonrpc {

boost::asio::awaitable<HandlerResult> handle_capability_list(const app::AppState& state, const Caller&,
                                                             nlohmann::json, net::AnswerMemory&) {
  co_return capability_document(state.tcp_enabled, state.qorth_required);
}

}  // namespace corvane::service::jsonrpc

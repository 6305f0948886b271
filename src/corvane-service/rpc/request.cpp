/*
 * Turns a variant index into an operation's bare or "CorvaneRpc."-prefixed name, and builds the
 * failed response of an operation from its index alone. All of it rests on one variant order,
 * shared with operation_names.hpp and the two enumerations. The codecs of both enumerations are
 * instantiated here too.
 */
#include "corvane-service/rpc/request.hpp"

#include <array>

#include "corvane-core/encoding/variant_codec.hpp"
#include "corvane-service/rpc/response.hpp"

namespace corvane::service::rpc {

namespace {
// In variant order: index 3 is QueryBraids. An entry left out would still compile, shifting the
// later names and leaving the last one empty.
constexpr std::array<std::string_view, 21> kMethods = {
    "CorvaneRpc.create_braid",     "CorvaneRpc.get_braid",          "CorvaneRpc.get_braid_by_hash",
    "CorvaneRpc.query_braids",     "CorvaneRpc.delete_braid",       "CorvaneRpc.provenance_graph",
    "CorvaneRpc.attribution_chain", "CorvaneRpc.calculate_rewards", "CorvaneRpc.top_contributors",
    "CorvaneRpc.agent_contributions", "CorvaneRpc.braids_by_agent", "CorvaneRpc.compress_session",
    "CorvaneRpc.create_meta_braid", "CorvaneRpc.anchor_braid",      "CorvaneRpc.verify_anchor",
    "CorvaneRpc.export_provo",     "CorvaneRpc.export_graph_provo", "CorvaneRpc.health_check",
    "CorvaneRpc.health_liveness",  "CorvaneRpc.health_readiness",   "CorvaneRpc.status"};
}  // namespace

std::string_view operation_name(std::size_t index) noexcept {
  return index < kOperationNames.size() ? kOperationNames[index] : std::string_view();
}

std::string_view method_name(const CorvaneRpcRequest& request) noexcept { return kMethods[request.index()]; }

CorvaneRpcResponse CorvaneRpcResponse::failure(std::size_t index, RpcError error) {
  CorvaneRpcResponse out;
  // The index is known only at run time, so the fold tries 0 to 20 and stops at the match; a
  // larger index leaves the default alternative in place.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((index == I && (out.value.emplace<I>(), true)) || ...);
  }(std::make_index_sequence<21>{});
  std::visit(
      [&](auto& tagged) {
        using V = std::remove_cvref_t<decltype(tagged.value)>;
        // A plain bool answer has no room for an error: it becomes false and the error is dropped.
        if constexpr (std::is_same_v<V, bool>) {
          tagged.value = false;
        } else {
          tagged.value = V(tl::unexpect, std::move(error));
        }
      },
      out.value);
  return out;
}

}  // namespace corvane::service::rpc

template struct corvane::core::encoding::VariantCodec<corvane::service::rpc::CorvaneRpcRequest>;
template struct corvane::core::encoding::VariantCodec<corvane::service::rpc::CorvaneRpcResponse>;

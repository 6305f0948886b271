#pragma once

#include <optional>
#include <variant>
#include <vector>

#include "corvane-core/braid/braid.hpp"
#include "corvane-store/query_result.hpp"
#include "corvane-service/rpc/compact_variant.hpp"
#include "corvane-service/rpc/engine_records.hpp"
#include "corvane-service/rpc/operation_names.hpp"
#include "corvane-service/rpc/records.hpp"
#include "corvane-service/rpc/rpc_error.hpp"
#include "corvane-service/rpc/wire_json.hpp"

namespace corvane::service::rpc {

// The response enumeration: variant index and name those of the request
// answered. Most carry an outcome; the two probes a bare boolean.
struct CorvaneRpcResponse {
  using Braid = core::braid::Braid;
  using Variant = std::variant<
      Tagged<0, Outcome<Braid>>,                       // CreateBraid
      Tagged<1, Outcome<std::optional<Braid>>>,        // GetBraid
      Tagged<2, Outcome<std::optional<Braid>>>,        // GetBraidByHash
      Tagged<3, Outcome<store::QueryResult>>,          // QueryBraids
      Tagged<4, Outcome<bool>>,                        // DeleteBraid
      Tagged<5, Outcome<ProvenanceGraph>>,             // ProvenanceGraph
      Tagged<6, Outcome<AttributionChain>>,            // AttributionChain
      Tagged<7, Outcome<std::vector<RewardShare>>>,    // CalculateRewards
      Tagged<8, Outcome<std::vector<RewardShare>>>,    // TopContributors
      Tagged<9, Outcome<AgentContributions>>,          // AgentContributions
      Tagged<10, Outcome<std::vector<Braid>>>,         // BraidsByAgent
      Tagged<11, Outcome<CompressionResult>>,          // CompressSession
      Tagged<12, Outcome<Braid>>,                      // CreateMetaBraid
      Tagged<13, Outcome<WireJson>>,                   // AnchorBraid
      Tagged<14, Outcome<WireJson>>,                   // VerifyAnchor
      Tagged<15, Outcome<WireJson>>,                   // ExportProvo
      Tagged<16, Outcome<WireJson>>,                   // ExportGraphProvo
      Tagged<17, Outcome<HealthStatus>>,               // HealthCheck
      Tagged<18, bool>,                                // HealthLiveness
      Tagged<19, bool>,                                // HealthReadiness
      Tagged<20, Outcome<ServiceStatus>>>;             // Status
  static_assert(std::variant_size_v<Variant> == 21);

  Variant value;

  template <std::size_t I, class T>
  [[nodiscard]] static CorvaneRpcResponse make(T v) {
    return CorvaneRpcResponse{Variant(std::in_place_index<I>, std::variant_alternative_t<I, Variant>{std::move(v)})};
  }
  [[nodiscard]] std::size_t index() const noexcept { return value.index(); }
  template <std::size_t I>
  [[nodiscard]] const auto& get() const {
    return std::get<I>(value).value;
  }

  // The answer of variant `index` carrying `error` (the probes, which
  // cannot fail, answer false).
  [[nodiscard]] static CorvaneRpcResponse failure(std::size_t index, RpcError error);
};

}  // namespace corvane::service::rpc

// Compact only: the operation's index, then the answer's value.
template <>
struct corvane::core::encoding::Variant<corvane::service::rpc::CorvaneRpcResponse> {
  using T = corvane::service::rpc::CorvaneRpcResponse;
  static constexpr std::string_view name = "CorvaneRpcResponse";
  static constexpr auto& names = corvane::service::rpc::kOperationNames;
  static constexpr Tagging tagging = Tagging::Index;
  static constexpr auto alternatives = corvane::service::rpc::TaggedValues<T::Variant>::alternatives;
};
extern template struct corvane::core::encoding::VariantCodec<corvane::service::rpc::CorvaneRpcResponse>;

/*
 * Defines the arguments of each typed RPC operation as a small record, joins the records in one
 * variant, and describes both to the encoding layer. A request is identified by its variant index
 * alone: the index selects the record on the wire, the operation's name and the JSON-RPC method
 * whose gate applies. The field lists at the end also drive operation_span, which reads each
 * argument through them. A new operation therefore needs its record, its place in the variant, its
 * field list and its names in step.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvane-core/braid/summary_type.hpp"
#include "corvane-core/entities/entity_reference.hpp"
#include "corvane-core/types/braid_id.hpp"
#include "corvane-store/query_filter.hpp"
#include "corvane-store/query_order.hpp"
#include "corvane-service/rpc/compact_variant.hpp"
#include "corvane-service/rpc/engine_records.hpp"
#include "corvane-service/rpc/operation_names.hpp"
#include "corvane-service/rpc/records.hpp"

// The request enumeration of the typed RPC: one record variant per
// operation, the variant's position its index on the wire.
namespace corvane::service::rpc::request {

// The whole record is one argument, so the operation's span has a single field, "request", rather
// than one for each of the seven members.
struct CreateBraid { CreateBraidRequest request; };
struct GetBraid { core::types::BraidId id; };
struct GetBraidByHash { core::types::ContentHash hash; };
// The order is an argument beside the filter, so it gets a span field of its own.
struct QueryBraids { store::QueryFilter filter; store::QueryOrder order = store::QueryOrder::NewestFirst; };
struct DeleteBraid { core::types::BraidId id; };
struct ProvenanceGraph { core::entities::EntityReference entity; std::uint32_t max_depth = 0; bool include_activities = false; };
struct AttributionChain { core::types::ContentHash hash; rpc::AttributionConfig config; };
struct CalculateRewards { core::types::ContentHash hash; double total_value = 0; };
struct TopContributors { core::types::ContentHash hash; std::uint32_t limit = 0; };
// Inside this namespace the name hides rpc::AgentContributions, which is the record of an agent's
// summed shares, not the question.
struct AgentContributions { core::agents::Did agent; std::optional<TimeRange> time_range; };
// Gated as "braid.query", the same method as QueryBraids, though it has its own index (10) and
// name.
struct BraidsByAgent { core::agents::Did agent; };
struct CompressSession { rpc::Session session; };
struct CreateMetaBraid { std::vector<core::types::BraidId> braid_ids; core::braid::SummaryType summary_type; };
struct AnchorBraid { core::types::BraidId braid_id; std::string tholk_id; };
struct VerifyAnchor { core::types::BraidId braid_id; };
struct ExportProvo { core::types::ContentHash hash; };
struct ExportGraphProvo { core::entities::EntityReference entity; std::uint32_t depth = 0; };
// The probes carry no arguments and stay last: operation_span opens no span from index 17, this
// one, onwards. A data operation added after them would go untraced.
struct HealthCheck {};
struct HealthLiveness {};
struct HealthReadiness {};
struct Status {};

}  // namespace corvane::service::rpc::request

namespace corvane::service::rpc {

// One request of any operation. The order of the alternatives is the wire contract: inserting one
// in the middle renumbers those after it, so a peer built with the old order would have its index
// read as another operation. The name tables and the response enumeration follow the same order.
struct CorvaneRpcRequest {
  using Variant = std::variant<request::CreateBraid, request::GetBraid, request::GetBraidByHash,
                               request::QueryBraids, request::DeleteBraid, request::ProvenanceGraph,
                               request::AttributionChain, request::CalculateRewards, request::TopContributors,
                               request::AgentContributions, request::BraidsByAgent, request::CompressSession,
                               request::CreateMetaBraid, request::AnchorBraid, request::VerifyAnchor,
                               request::ExportProvo, request::ExportGraphProvo, request::HealthCheck,
                               request::HealthLiveness, request::HealthReadiness, request::Status>;
  static constexpr std::size_t kVariants = std::variant_size_v<Variant>;
  // The name tables and the index sequence in CorvaneRpcResponse::failure are written for 21 too.
  // This catches a changed count, not two alternatives swapped.
  static_assert(kVariants == 21);

  // Default-constructed, it holds an empty CreateBraid, index 0.
  Variant value;

  [[nodiscard]] std::size_t index() const noexcept { return value.index(); }
};

// The operation names, in variant order ("create_braid", …, "status").
[[nodiscard]] std::string_view operation_name(std::size_t index) noexcept;
// "CorvaneRpc." followed by the operation's name.
[[nodiscard]] std::string_view method_name(const CorvaneRpcRequest& request) noexcept;

}  // namespace corvane::service::rpc

namespace corvane::core::encoding {

// Must be expanded inside this namespace, where Record is specialized and field is found. T is
// declared before the list is used, so the arguments can say &T::member for the record being
// described.
#define CORVANE_RPC_RECORD(Type, ...)                                         \
  template <>                                                                 \
  struct Record<service::rpc::request::Type> {                                \
    using T = service::rpc::request::Type;                                    \
    static constexpr std::string_view name = #Type;                           \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__);              \
  };

// The strings are the names the span shows, and the order listed is the order of its fields. A
// member left out here would compile but be missing from the span. The probes pass no fields and
// get an empty tuple.
CORVANE_RPC_RECORD(CreateBraid, field("request", &T::request))
CORVANE_RPC_RECORD(GetBraid, field("id", &T::id))
CORVANE_RPC_RECORD(GetBraidByHash, field("hash", &T::hash))
CORVANE_RPC_RECORD(QueryBraids, field("filter", &T::filter), field("order", &T::order))
CORVANE_RPC_RECORD(DeleteBraid, field("id", &T::id))
CORVANE_RPC_RECORD(ProvenanceGraph, field("entity", &T::entity), field("max_depth", &T::max_depth),
                   field("include_activities", &T::include_activities))
CORVANE_RPC_RECORD(AttributionChain, field("hash", &T::hash), field("config", &T::config))
CORVANE_RPC_RECORD(CalculateRewards, field("hash", &T::hash), field("total_value", &T::total_value))
CORVANE_RPC_RECORD(TopContributors, field("hash", &T::hash), field("limit", &T::limit))
CORVANE_RPC_RECORD(AgentContributions, field("agent", &T::agent), field("time_range", &T::time_range))
CORVANE_RPC_RECORD(BraidsByAgent, field("agent", &T::agent))
CORVANE_RPC_RECORD(CompressSession, field("session", &T::session))
CORVANE_RPC_RECORD(CreateMetaBraid, field("braid_ids", &T::braid_ids), field("summary_type", &T::summary_type))
CORVANE_RPC_RECORD(AnchorBraid, field("braid_id", &T::braid_id), field("tholk_id", &T::tholk_id))
CORVANE_RPC_RECORD(VerifyAnchor, field("braid_id", &T::braid_id))
CORVANE_RPC_RECORD(ExportProvo, field("hash", &T::hash))
CORVANE_RPC_RECORD(ExportGraphProvo, field("entity", &T::entity), field("depth", &T::depth))
CORVANE_RPC_RECORD(HealthCheck)
CORVANE_RPC_RECORD(HealthLiveness)
CORVANE_RPC_RECORD(HealthReadiness)
CORVANE_RPC_RECORD(Status)

#undef CORVANE_RPC_RECORD

// Compact only: the operation's index, then its record.
template <>
struct Variant<service::rpc::CorvaneRpcRequest> {
  using T = service::rpc::CorvaneRpcRequest;
  static constexpr std::string_view name = "CorvaneRpcRequest";
  // A reference to the table operation_name reads, so the codec and the spans cannot disagree on a
  // name.
  static constexpr auto& names = service::rpc::kOperationNames;
  static constexpr Tagging tagging = Tagging::Index;
  static constexpr auto alternatives = each_newtype<T::Variant>();
};
// Keeps files that include this header from instantiating the codec themselves; request.cpp holds
// the one instantiation. It comes after the Record and Variant specializations because the codec
// is built from them.
extern template struct VariantCodec<service::rpc::CorvaneRpcRequest>;

}  // namespace corvane::core::encoding

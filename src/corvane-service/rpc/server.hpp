#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "corvane-core/braid/braid.hpp"
#include "corvane-core/identity/env_lookup.hpp"
#include "corvane-core/memory/allowance.hpp"
#include "corvane-compression/compression_engine.hpp"
#include "corvane-factory/attribution_calculator.hpp"
#include "corvane-factory/braid_factory.hpp"
#include "corvane-query/graph_builder.hpp"
#include "corvane-query/query_engine.hpp"
#include "corvane-service/app/app_state.hpp"
#include "corvane-service/backend/braid_backend.hpp"
#include "corvane-service/gate/method_gate.hpp"
#include "corvane-service/net/answer_memory.hpp"
#include "corvane-service/rpc/envelope.hpp"
#include "corvane-service/rpc/records.hpp"
#include "corvane-service/rpc/response.hpp"
#include "corvane-service/rpc/rpc_error.hpp"

namespace corvane::service::rpc {

// What the protocol passes along with every call. No operation consults it.
struct CallContext {
  RequestContext request;
  gate::ConnectionOrigin origin = gate::ConnectionOrigin::Loopback;
};

// The service version every health and status answer reports.
inline constexpr std::string_view kRpcServiceVersion = "0.7.61";

// Carries out the typed RPC's operations over the shared store and engines.
// Holds no mutable state: copies share every handle and any number of
// operations may run at once.
class CorvaneServer {
 public:
  using Braid = core::braid::Braid;
  template <class T>
  using Op = boost::asio::awaitable<Outcome<T>>;

  // Start-up's constructor: the state's store and engines, a calculator of
  // the default attribution configuration, the state's backend name and
  // concurrency limit; per-braid computations go to `blocking_pool`.
  [[nodiscard]] static CorvaneServer from_app_state(const app::AppState& state,
                                                    boost::asio::any_io_executor blocking_pool);

  // The library's constructor, for callers that hold the parts themselves:
  // the five handles as given, the backend named "unknown", the concurrency
  // limit read from RPC_MAX_CONCURRENT_REQUESTS through `env` (an optional
  // "+" and decimal digits; 10 otherwise), no method gate. Nothing in the
  // service calls it.
  [[nodiscard]] static CorvaneServer create(std::shared_ptr<const backend::BraidBackend> store,
                                            std::shared_ptr<const factory::BraidFactory> factory,
                                            std::shared_ptr<const query::QueryEngine> query_engine,
                                            std::shared_ptr<const compression::CompressionEngine> compression_engine,
                                            std::shared_ptr<const factory::AttributionCalculator> calculator,
                                            boost::asio::any_io_executor blocking_pool,
                                            const core::identity::EnvLookup& env = core::identity::process_env());

  // The stored braid with this content hash, or NotFound "Braid not found: {hash}".
  [[nodiscard]] Op<Braid> require_braid_by_hash(const core::types::ContentHash& hash,
                                                core::memory::Allowance& memory) const;

  // Each operation draws what it reads, stores and builds from `memory`.
  // A write (create_braid, delete_braid, create_meta_braid) holds the room
  // of its answer there (net::AnswerMemory::hold_text) before it changes
  // anything, with what the braid it stores holds: refused, it answers
  // "server busy" or the frame limit's error and nothing is changed; once
  // the change is made, its answer is written without drawing again.
  [[nodiscard]] Op<Braid> create_braid(CreateBraidRequest request, net::AnswerMemory& memory) const;
  [[nodiscard]] Op<std::optional<Braid>> get_braid(core::types::BraidId id, core::memory::Allowance& memory) const;
  [[nodiscard]] Op<std::optional<Braid>> get_braid_by_hash(core::types::ContentHash hash,
                                                           core::memory::Allowance& memory) const;
  [[nodiscard]] Op<store::QueryResult> query_braids(store::QueryFilter filter, store::QueryOrder order,
                                                   core::memory::Allowance& memory) const;
  [[nodiscard]] Op<bool> delete_braid(core::types::BraidId id, net::AnswerMemory& memory) const;
  [[nodiscard]] Op<std::vector<Braid>> braids_by_agent(core::agents::Did agent,
                                                     core::memory::Allowance& memory) const;
  [[nodiscard]] Op<Braid> create_meta_braid(std::vector<core::types::BraidId> braid_ids,
                                            core::braid::SummaryType summary_type,
                                            net::AnswerMemory& memory) const;

  [[nodiscard]] Op<ProvenanceGraph> provenance_graph(core::entities::EntityReference entity, std::uint32_t max_depth,
                                                     bool include_activities,
                                                     core::memory::Allowance& memory) const;
  [[nodiscard]] Op<AttributionChain> attribution_chain(core::types::ContentHash hash, AttributionConfig config,
                                                     core::memory::Allowance& memory) const;
  [[nodiscard]] Op<std::vector<RewardShare>> calculate_rewards(core::types::ContentHash hash, double total_value,
                                                             core::memory::Allowance& memory) const;
  [[nodiscard]] Op<std::vector<RewardShare>> top_contributors(core::types::ContentHash hash, std::uint32_t limit,
                                                            core::memory::Allowance& memory) const;
  [[nodiscard]] Op<AgentContributions> agent_contributions(core::agents::Did agent,
                                                           std::optional<TimeRange> time_range,
                                                           core::memory::Allowance& memory) const;
  [[nodiscard]] Op<CompressionResult> compress_session(Session session, core::memory::Allowance& memory) const;
  [[nodiscard]] Op<WireJson> anchor_braid(core::types::BraidId braid_id, std::string tholk_id,
                                          core::memory::Allowance& memory) const;
  [[nodiscard]] Op<WireJson> verify_anchor(core::types::BraidId braid_id, core::memory::Allowance& memory) const;
  [[nodiscard]] Op<WireJson> export_provo(core::types::ContentHash hash,
                                         core::memory::Allowance& memory) const;
  [[nodiscard]] Op<WireJson> export_graph_provo(core::entities::EntityReference entity, std::uint32_t depth,
                                               core::memory::Allowance& memory) const;
  [[nodiscard]] Op<HealthStatus> health_check() const;
  [[nodiscard]] boost::asio::awaitable<bool> health_liveness() const;
  [[nodiscard]] boost::asio::awaitable<bool> health_readiness() const;
  [[nodiscard]] Op<ServiceStatus> status() const;

  [[nodiscard]] const std::string& backend_name() const noexcept { return backend_name_; }
  [[nodiscard]] std::size_t max_concurrent() const noexcept { return max_concurrent_; }
  // Whether the method gate is enforced: the listener then binds only
  // loopback addresses.
  [[nodiscard]] bool gate_enforced() const noexcept { return gate_enforced_; }

 private:
  CorvaneServer() = default;

  // Constant after construction.
  std::shared_ptr<const backend::BraidBackend> store_;
  std::shared_ptr<const factory::BraidFactory> factory_;
  std::shared_ptr<const query::QueryEngine> query_engine_;
  std::shared_ptr<const compression::CompressionEngine> compression_engine_;
  std::shared_ptr<const factory::AttributionCalculator> calculator_;  // default configuration
  std::string backend_name_ = "unknown";
  std::size_t max_concurrent_ = 10;
  std::chrono::steady_clock::time_point started_at_;
  boost::asio::any_io_executor blocking_pool_;
  bool gate_enforced_ = false;
};

// The serve adapter: turns one decoded request into one call of the
// matching operation and wraps its result in the response of the same
// variant. It never fails.
class ServeCorvaneRpc {
 public:
  explicit ServeCorvaneRpc(CorvaneServer server) : server_(std::move(server)) {}

  // `memory` is what the answer may take as it is built, and where a write
  // holds its answer's room (by the plan the transport set, see
  // net::AnswerMemory::plan_text); an operation refused memory is answered
  // RpcError internal "server busy, retry later".
  [[nodiscard]] boost::asio::awaitable<CorvaneRpcResponse> serve(const CallContext& context, CorvaneRpcRequest request,
                                                               net::AnswerMemory& memory) const;
  [[nodiscard]] const CorvaneServer& server() const noexcept { return server_; }

 private:
  CorvaneServer server_;
};

}  // namespace corvane::service::rpc

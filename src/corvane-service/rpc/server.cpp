#include "corvane-service/rpc/server.hpp"

// g++ 12 reports the coroutine frame's own sized operator delete as
// mismatched with the operator new that allocated the frame (a false
// positive on Asio's awaitable frames after inlining).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <bit>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "corvane-core/hash/base64.hpp"
#include "corvane-core/trace/task_executor.hpp"
#include "corvane-core/witness/witness.hpp"
#include "corvane-core/encoding/api.hpp"
#include "corvane-core/encoding/json_footprint.hpp"
#include "corvane-core/encoding/messages.hpp"
#include "corvane-core/braid/footprint.hpp"
#include "corvane-core/memory/allocation.hpp"
#include "corvane-core/memory/sub_allowance.hpp"
#include "corvane-factory/copy_limits.hpp"
#include "corvane-service/access/changes.hpp"
#include "corvane-service/access/privacy.hpp"
#include "corvane-service/access/unauthenticated_call.hpp"
#include "corvane-service/backend/engine_work.hpp"
#include "corvane-service/net/answer_memory.hpp"
#include "corvane-service/app/env_snapshot.hpp"
#include "corvane-service/rpc/braid_floor.hpp"
#include "corvane-service/rpc/bounded_pool.hpp"
#include "corvane-service/rpc/operation_names.hpp"
#include "corvane-service/rpc/operation_span.hpp"

namespace corvane::service::rpc {

namespace asio = boost::asio;
using core::braid::Braid;
using core::encoding::messages::quoted_value;

namespace {

// A braid too large to be read back within the memory budget is the
// caller's input at fault: nothing of it was stored.
RpcError store_failure(const store::StoreError& e) {
  if (e.kind == store::StoreError::Kind::TooLarge) return RpcError::invalid_input(e.to_string());
  return RpcError::store(e.to_string());
}

// A typed RPC call carries no credentials: every operation answers what a
// caller without a token or DID may read or change.
const access::Caller kUnauthenticated{};

RpcError refused(access::ReadRefusal refusal) {
  return RpcError::invalid_input(std::string(access::refusal_text(refusal)));
}

// A single read: the braid, or the read's refusal.
Outcome<std::optional<Braid>> readable(std::optional<Braid> found) {
  if (!found) return found;
  if (auto refusal = access::read_refusal(*found, kUnauthenticated)) return tl::unexpected(refused(*refusal));
  return found;
}

// The answer of an operation whose memory was refused: what it built is
// dropped, and the serve adapter answers "server busy" in its place.
RpcError refused_memory() { return RpcError::internal(std::string(net::kBusyText)); }
// The same, said of `memory`: the invalid-input error with the reason when
// a refusal would have taken past the whole budget, which no retry can
// pass (net::AnswerMemory::past_budget).
RpcError refused_memory(const net::AnswerMemory& memory) {
  if (auto why = memory.past_budget()) return RpcError::invalid_input(std::move(*why));
  return refused_memory();
}

// Holds the room of a write's answer, its outcome holding `value`, before
// the write changes anything: the outcome's index, then the value
// (encoding/expected.hpp), measured without encoding it. Refused: "server
// busy" when the budget has no room for it now, the frame limit's error
// when it would not fit in a frame; either way nothing may be changed.
template <class T>
Outcome<void> hold_answer(net::AnswerMemory& memory, const T& value) {
  const std::size_t bytes = 1 + core::encoding::compact_size(value);
  switch (memory.hold_text(bytes)) {
    case net::AnswerMemory::TextRoom::Held: return {};
    case net::AnswerMemory::TextRoom::Busy: return tl::unexpected(refused_memory(memory));
    case net::AnswerMemory::TextRoom::TooLarge:
      return tl::unexpected(RpcError::internal(memory.too_large_text() + "; nothing was changed"));
  }
  return tl::unexpected(refused_memory());
}

// A braid built for a write, what it holds taken from the write's memory
// before it is stored, and the room of its answer held: refused, nothing
// is stored. On success the braid is answered and what it holds stays
// taken with the answer.
Outcome<void> hold_built(const Braid& braid, net::AnswerMemory& memory, core::memory::Taken& held) {
  if (!held.take(core::braid::footprint(braid, core::braid::Texts::Owned))) return tl::unexpected(refused_memory());
  return hold_answer(memory, braid);
}

// Stores the braid unless a stored braid of its identifier, which the store
// would replace, is one the caller may not read: then the read's refusal.
asio::awaitable<Outcome<void>> store_readable(const backend::BraidBackend& store, const Braid& braid,
                                              core::memory::Allowance& memory) {
  auto refusal = co_await access::put_replacing_readable(store, braid, kUnauthenticated, memory);
  if (!refusal) co_return tl::unexpected(store_failure(refusal.error()));
  if (*refusal) co_return tl::unexpected(refused(**refusal));
  co_return Outcome<void>{};
}

// A key whose unsigned order is the IEEE 754 total order of the doubles.
std::uint64_t total_order_key(double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  return (bits & (1ULL << 63)) ? ~bits : bits | (1ULL << 63);
}

std::vector<RewardShare> shares_of(const factory::AttributionChain& chain, double total_value, bool with_reward) {
  std::vector<RewardShare> out;
  out.reserve(chain.contributors.size());
  for (const auto& c : chain.contributors) {
    out.push_back(RewardShare{c.agent, c.share, with_reward ? total_value * c.share : 0.0, c.role});
  }
  return out;
}

// The exported document's JSON value, what each part of it holds taken from
// `memory` before it is made; "server busy" when the export or the value
// was refused.
Outcome<WireJson> document_value(const query::QueryResult<query::JsonLdDocument>& doc,
                                 core::memory::Allowance& memory) {
  if (!doc) return tl::unexpected(refused_memory());
  WireJson value{core::encoding::to_json_value(*doc, memory)};
  if (memory.refused()) return tl::unexpected(refused_memory());
  return value;
}

constexpr std::string_view kBraidIdPrefix = "urn:braid:";

// Why the braid made of `request` is refused for a text of its index keys
// (factory/copy_limits.hpp): its content hash or a tag; none when they fit.
// Its agent is the service's.
std::optional<std::string> index_keys_refusal(const CreateBraidRequest& request) {
  if (auto refused = factory::identifiers_refusal("data_hash", request.data_hash.view().size(), 0)) return refused;
  if (!request.metadata) return std::nullopt;
  return factory::index_tags_refusal("metadata.tags", request.metadata->tags);
}

asio::awaitable<CorvaneRpcResponse> dispatch(const CorvaneServer& s, CorvaneRpcRequest request,
                                             net::AnswerMemory& memory);

}  // namespace

CorvaneServer CorvaneServer::from_app_state(const app::AppState& state, asio::any_io_executor blocking_pool) {
  CorvaneServer s;
  s.store_ = state.store;
  s.factory_ = state.factory;
  s.query_engine_ = state.query_engine;
  s.compression_engine_ = state.compression_engine;
  s.calculator_ = std::make_shared<const factory::AttributionCalculator>();
  s.backend_name_ = state.backend_name;
  s.max_concurrent_ = state.rpc_max_concurrent;
  s.started_at_ = std::chrono::steady_clock::now();
  s.blocking_pool_ = std::move(blocking_pool);
  s.gate_enforced_ = state.method_gate && state.method_gate->enforced();
  return s;
}

CorvaneServer CorvaneServer::create(std::shared_ptr<const backend::BraidBackend> store,
                                    std::shared_ptr<const factory::BraidFactory> factory,
                                    std::shared_ptr<const query::QueryEngine> query_engine,
                                    std::shared_ptr<const compression::CompressionEngine> compression_engine,
                                    std::shared_ptr<const factory::AttributionCalculator> calculator,
                                    asio::any_io_executor blocking_pool, const core::identity::EnvLookup& env) {
  CorvaneServer s;
  s.store_ = std::move(store);
  s.factory_ = std::move(factory);
  s.query_engine_ = std::move(query_engine);
  s.compression_engine_ = std::move(compression_engine);
  s.calculator_ = std::move(calculator);
  s.backend_name_ = "unknown";
  s.max_concurrent_ = app::snapshot_rpc_max_concurrent(env);
  s.started_at_ = std::chrono::steady_clock::now();
  s.blocking_pool_ = std::move(blocking_pool);
  return s;
}

CorvaneServer::Op<Braid> CorvaneServer::require_braid_by_hash(const core::types::ContentHash& hash,
                                                              core::memory::Allowance& memory) const {
  auto found = co_await store_->get_by_hash(hash, memory);
  if (!found) co_return tl::unexpected(store_failure(found.error()));
  if (!*found) co_return tl::unexpected(RpcError::not_found("Braid not found: " + quoted_value(hash.view())));
  if (auto refusal = access::read_refusal(**found, kUnauthenticated)) co_return tl::unexpected(refused(*refusal));
  co_return std::move(**found);
}

// The braid records what the service itself vouches for: the content hash,
// MIME type, size and metadata. The attributed agent, activity and
// derivations a peer names are read and not applied: the braid is
// attributed to the service's own agent, like every braid of the factory.
CorvaneServer::Op<Braid> CorvaneServer::create_braid(CreateBraidRequest request, net::AnswerMemory& memory) const {
  if (auto refused = index_keys_refusal(request)) co_return tl::unexpected(RpcError::invalid_input(std::move(*refused)));
  // One that could never be stored is refused before it is built.
  if (auto fits = store_->floor_storable(braid_floor(request)); !fits) {
    co_return tl::unexpected(store_failure(fits.error()));
  }
  // The request's texts are moved into the braid: none is copied.
  auto braid = factory_->from_hash(std::move(request.data_hash), std::move(request.mime_type), request.size,
                                   std::move(request.metadata));
  if (!braid) co_return tl::unexpected(RpcError::internal(braid.error().to_string()));
  core::memory::Taken held(memory);
  if (auto room = hold_built(*braid, memory, held); !room) co_return tl::unexpected(std::move(room.error()));
  if (auto stored = co_await store_readable(*store_, *braid, memory); !stored) co_return tl::unexpected(stored.error());
  spdlog::info("Created Braid: {}", braid->id.str());
  held.keep();
  co_return std::move(*braid);
}

CorvaneServer::Op<std::optional<Braid>> CorvaneServer::get_braid(core::types::BraidId id,
                                                                 core::memory::Allowance& memory) const {
  auto found = co_await store_->get(id, memory);
  if (!found) co_return tl::unexpected(store_failure(found.error()));
  co_return readable(std::move(*found));
}

CorvaneServer::Op<std::optional<Braid>> CorvaneServer::get_braid_by_hash(core::types::ContentHash hash,
                                                                         core::memory::Allowance& memory) const {
  auto found = co_await store_->get_by_hash(hash, memory);
  if (!found) co_return tl::unexpected(store_failure(found.error()));
  co_return readable(std::move(*found));
}

CorvaneServer::Op<store::QueryResult> CorvaneServer::query_braids(store::QueryFilter filter, store::QueryOrder order,
                                                                  core::memory::Allowance& memory) const {
  auto page = co_await store_->query(filter, order, memory);
  if (!page) co_return tl::unexpected(store_failure(page.error()));
  access::keep_readable(page->braids, kUnauthenticated);
  co_return std::move(*page);
}

// Answers whether a braid was removed: the store's own flag. A braid the
// caller may not read stays stored and is answered as one that is not.
CorvaneServer::Op<bool> CorvaneServer::delete_braid(core::types::BraidId id, net::AnswerMemory& memory) const {
  if (auto room = hold_answer(memory, true); !room) co_return tl::unexpected(std::move(room.error()));
  auto removed = co_await access::remove_readable(*store_, id, kUnauthenticated, memory);
  if (!removed) co_return tl::unexpected(store_failure(removed.error()));
  co_return *removed;
}

CorvaneServer::Op<std::vector<Braid>> CorvaneServer::braids_by_agent(core::agents::Did agent,
                                                                     core::memory::Allowance& memory) const {
  auto braids = co_await store_->by_agent(agent, memory);
  if (!braids) co_return tl::unexpected(store_failure(braids.error()));
  access::keep_readable(*braids, kUnauthenticated);
  co_return std::move(*braids);
}

CorvaneServer::Op<Braid> CorvaneServer::create_meta_braid(std::vector<core::types::BraidId> braid_ids,
                                                          core::braid::SummaryType summary_type,
                                                          net::AnswerMemory& memory) const {
  // A summary of nothing has no compression ratio that reads back.
  if (braid_ids.empty()) co_return tl::unexpected(RpcError::invalid_input("meta-braid needs at least one member"));
  // One whose lists and summary alone would pass the stored limit could never be
  // stored: refused as the store refuses it, before its lists are built.
  if (auto fits = store_->meta_braid_storable(braid_ids, summary_type); !fits) {
    co_return tl::unexpected(store_failure(fits.error()));
  }
  auto braid = factory_->meta_braid(braid_ids, std::move(summary_type), std::nullopt, memory);
  if (!braid) co_return tl::unexpected(RpcError::internal(braid.error().to_string()));
  core::memory::Taken held(memory);
  if (auto room = hold_built(*braid, memory, held); !room) co_return tl::unexpected(std::move(room.error()));
  if (auto stored = co_await store_readable(*store_, *braid, memory); !stored) co_return tl::unexpected(stored.error());
  held.keep();
  co_return std::move(*braid);
}

CorvaneServer::Op<ProvenanceGraph> CorvaneServer::provenance_graph(core::entities::EntityReference entity,
                                                                   std::uint32_t max_depth,
                                                                   bool include_activities,
                                                                   core::memory::Allowance& memory) const {
  const query::ProvenanceGraphBuilder builder{max_depth, include_activities};
  // Named, not a temporary inside the co_await: g++ 12 destroys such a
  // temporary twice, and the allowance's handle would let go of it twice.
  auto walk = backend::over_store(*store_, [store = store_, builder, entity = std::move(entity),
                                            memory = core::memory::AllowanceHandle(memory)]() mutable {
    return builder.build(*store->store(), std::move(entity), *memory);
  });
  auto graph = co_await std::move(walk);
  if (!graph) co_return tl::unexpected(RpcError::query(graph.error().to_string()));
  access::hide_unreadable(*graph, kUnauthenticated);
  co_return std::move(*graph);
}

CorvaneServer::Op<AttributionChain> CorvaneServer::attribution_chain(core::types::ContentHash hash,
                                                                     AttributionConfig config,
                                                                     core::memory::Allowance& memory) const {
  const factory::AttributionCalculator calculator(std::move(config));
  auto braid = co_await require_braid_by_hash(hash, memory);
  if (!braid) co_return tl::unexpected(std::move(braid.error()));
  auto chain = calculator.calculate_single(*braid, memory);
  if (!chain) co_return tl::unexpected(refused_memory());
  co_return std::move(*chain);
}

CorvaneServer::Op<std::vector<RewardShare>> CorvaneServer::calculate_rewards(core::types::ContentHash hash,
                                                                             double total_value,
                                                                             core::memory::Allowance& memory) const {
  auto braid = co_await require_braid_by_hash(hash, memory);
  if (!braid) co_return tl::unexpected(std::move(braid.error()));
  auto chain = calculator_->calculate_single(*braid, memory);
  if (!chain) co_return tl::unexpected(refused_memory());
  co_return shares_of(*chain, total_value, true);
}

CorvaneServer::Op<std::vector<RewardShare>> CorvaneServer::top_contributors(core::types::ContentHash hash,
                                                                            std::uint32_t limit,
                                                                            core::memory::Allowance& memory) const {
  auto braid = co_await require_braid_by_hash(hash, memory);
  if (!braid) co_return tl::unexpected(std::move(braid.error()));
  auto chain = calculator_->calculate_single(*braid, memory);
  if (!chain) co_return tl::unexpected(refused_memory());
  auto shares = shares_of(*chain, 0.0, false);
  std::stable_sort(shares.begin(), shares.end(), [](const RewardShare& a, const RewardShare& b) {
    return total_order_key(a.share) > total_order_key(b.share);
  });
  if (shares.size() > limit) shares.resize(limit);
  co_return shares;
}

// One attribution per braid on the blocking pool, at most max_concurrent at
// once (a limit of 0 runs as 1, so the call always completes); the shares
// are added in the order the computations finish.
//
// The braids read and each braid's chain are held only while the shares
// are found: what they take of `memory` goes back when they are dropped
// (a chain as soon as its share is read), and the answer keeps only what
// it holds, the copies of the braids' identifiers.
CorvaneServer::Op<AgentContributions> CorvaneServer::agent_contributions(core::agents::Did agent,
                                                                         std::optional<TimeRange> time_range,
                                                                         core::memory::Allowance& memory) const {
  // Made first, so that it goes last: after every braid read into it.
  const auto read = std::make_shared<core::memory::SubAllowance>(memory);
  auto braids = co_await store_->by_agent(agent, *read);
  if (!braids) co_return tl::unexpected(store_failure(braids.error()));
  // Like every list, it leaves out the braids a caller without a DID may
  // not read: neither their identifiers nor their shares are answered.
  // They are dropped in place: the braids kept are not copied.
  std::erase_if(*braids, [&](const Braid& b) {
    const auto t = b.generated_at_time.nanos;
    const bool in_range = !time_range || (time_range->start <= t && t <= time_range->end);
    return !in_range || !access::may_read(b, kUnauthenticated);
  });
  AgentContributions out;
  out.agent = agent;
  out.braid_count = braids->size();
  // The answer's copies of the identifiers, taken before they are made.
  core::memory::Taken ids(memory);
  std::size_t id_bytes = core::memory::heap::vector_storage(braids->size(), sizeof(std::string));
  for (const auto& b : *braids) id_bytes += core::memory::heap::exact_text(b.id.view().size());
  if (!ids.take(id_bytes)) co_return tl::unexpected(refused_memory());
  out.braid_ids.reserve(braids->size());
  for (const auto& b : *braids) out.braid_ids.push_back(b.id.str());
  auto shared = std::make_shared<const std::vector<Braid>>(std::move(*braids));
  auto calculator = calculator_;
  // Named, not a temporary inside the co_await: g++ 12 mishandles the
  // lifetime of temporaries with destructors in a co_await's arguments.
  std::function<double(std::size_t)> share_of = [shared, calculator, agent,
                                                 memory = core::memory::AllowanceHandle(memory)](std::size_t i) {
    // The chain goes once its share is read, and what it took with it.
    core::memory::SubAllowance chain_memory(*memory);
    const auto chain = calculator->calculate_single((*shared)[i], chain_memory);
    if (!chain) return 0.0;  // refused: the whole answer is "server busy"
    for (const auto& c : chain->contributors) {
      if (c.agent.str() == agent.str()) return c.share;
    }
    return 0.0;
  };
  const std::size_t count = shared->size();
  const auto values = co_await run_bounded_on_pool(blocking_pool_, count, max_concurrent_, std::move(share_of));
  double total = -0.0;
  for (double v : values) total += v;
  out.total_share = total;
  ids.keep();
  co_return out;
}

// The compression draws on the answer's memory as it grows: "server busy"
// when it is refused.
CorvaneServer::Op<CompressionResult> CorvaneServer::compress_session(Session session,
                                                                    core::memory::Allowance& memory) const {
  auto result = compression_engine_->compress(session, memory);
  if (!result && result.error() == compression::CompressionError::budget_spent()) {
    co_return tl::unexpected(refused_memory());
  }
  if (!result) co_return tl::unexpected(RpcError::compression(result.error().to_string()));
  co_return std::move(*result);
}

CorvaneServer::Op<WireJson> CorvaneServer::anchor_braid(core::types::BraidId braid_id, std::string tholk_id,
                                                        core::memory::Allowance& memory) const {
  auto found = co_await store_->get(braid_id, memory);
  if (!found) co_return tl::unexpected(store_failure(found.error()));
  if (!*found) co_return tl::unexpected(RpcError::not_found("Braid not found: " + quoted_value(braid_id.view())));
  if (auto refusal = access::read_refusal(**found, kUnauthenticated)) co_return tl::unexpected(refused(*refusal));
  const auto bytes = (*found)->data_hash.to_bytes32();
  if (!bytes) co_return tl::unexpected(RpcError::invalid_input("Content hash must be sha256 (32 bytes)"));
  std::string_view id = braid_id.view();
  if (id.starts_with(kBraidIdPrefix)) id.remove_prefix(kBraidIdPrefix.size());
  nlohmann::json doc = nlohmann::json::object();
  doc["anchored"] = false;
  doc["braid_id"] = std::string(id);
  doc["content_hash"] = core::hash::base64_encode(*bytes);
  doc["status"] = "prepared";
  doc["tholk_id"] = std::move(tholk_id);
  co_return WireJson{std::move(doc)};
}

CorvaneServer::Op<WireJson> CorvaneServer::verify_anchor(core::types::BraidId braid_id,
                                                         core::memory::Allowance& memory) const {
  auto found = co_await store_->get(braid_id, memory);
  if (!found) co_return tl::unexpected(store_failure(found.error()));
  if (!*found) co_return tl::unexpected(RpcError::not_found("Braid not found: " + quoted_value(braid_id.view())));
  if (auto refusal = access::read_refusal(**found, kUnauthenticated)) co_return tl::unexpected(refused(*refusal));
  const Braid& braid = **found;
  const bool is_signed = braid.is_signed();
  nlohmann::json doc = nlohmann::json::object();
  doc["anchored"] = is_signed;
  doc["braid_id"] = braid_id.str();
  doc["data_hash"] = braid.data_hash.str();
  doc["generated_at_time"] = braid.generated_at_time.nanos;
  doc["verification_status"] = is_signed ? "signed" : "unanchored";
  if (is_signed) doc["witness"] = core::encoding::to_json_value(braid.witness);
  co_return WireJson{std::move(doc)};
}

CorvaneServer::Op<WireJson> CorvaneServer::export_provo(core::types::ContentHash hash,
                                                        core::memory::Allowance& memory) const {
  auto braid = co_await require_braid_by_hash(hash, memory);
  if (!braid) co_return tl::unexpected(std::move(braid.error()));
  // The document of the braid that was checked, not of a second read.
  co_return document_value(query_engine_->make_exporter().export_braid(*braid, memory), memory);
}

CorvaneServer::Op<WireJson> CorvaneServer::export_graph_provo(core::entities::EntityReference entity,
                                                              std::uint32_t depth,
                                                              core::memory::Allowance& memory) const {
  // Named, as in provenance_graph().
  auto walk = backend::over_store(*store_, [engine = query_engine_, entity = std::move(entity), depth,
                                            memory = core::memory::AllowanceHandle(memory)]() mutable {
    return engine->provenance_graph(std::move(entity), depth, *memory);
  });
  auto graph = co_await std::move(walk);
  if (!graph) co_return tl::unexpected(RpcError::query(graph.error().to_string()));
  access::hide_unreadable(*graph, kUnauthenticated);
  co_return document_value(query_engine_->make_exporter().export_graph(*graph, memory), memory);
}

// The probes ask the store how many braids it holds, which it knows without
// visiting them (the figure the HTTP probes report): an unauthenticated
// probe costs nothing in proportion to the store.
CorvaneServer::Op<HealthStatus> CorvaneServer::health_check() const {
  auto n = co_await store_->stored_count();
  if (!n) co_return tl::unexpected(store_failure(n.error()));
  co_return HealthStatus{"UP", "ok", *n, std::string(kRpcServiceVersion)};
}

asio::awaitable<bool> CorvaneServer::health_liveness() const { co_return true; }

asio::awaitable<bool> CorvaneServer::health_readiness() const {
  auto n = co_await store_->stored_count();
  co_return n.has_value();
}

CorvaneServer::Op<ServiceStatus> CorvaneServer::status() const {
  auto n = co_await store_->stored_count();
  if (!n) co_return tl::unexpected(store_failure(n.error()));
  const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_at_);
  co_return ServiceStatus{true, static_cast<std::uint64_t>(uptime.count()), *n, backend_name_,
                          std::string(kRpcServiceVersion)};
}

// The operation runs in its span whenever its task runs it; work it hands
// to the blocking pool does not.
// An operation the gate refuses is answered with the refusal and not run.
asio::awaitable<CorvaneRpcResponse> ServeCorvaneRpc::serve(const CallContext& context, CorvaneRpcRequest request,
                                                           net::AnswerMemory& memory) const {
  const std::size_t op = request.index();
  const auto mode = server_.gate_enforced() ? gate::EnforcementMode::Enforced : gate::EnforcementMode::Permissive;
  if (auto refusal = access::unauthenticated_refusal(mode, kMirroredMethods.at(op), context.origin)) {
    co_return CorvaneRpcResponse::failure(op, RpcError::invalid_input(std::move(*refusal)));
  }
  auto span = operation_span(request);
  auto body = dispatch(server_, std::move(request), memory);
  auto traced = core::trace::in_span(std::move(span), std::move(body));
  CorvaneRpcResponse response = co_await std::move(traced);
  if (memory.refused()) co_return CorvaneRpcResponse::failure(op, refused_memory(memory));
  co_return response;
}

namespace {

asio::awaitable<CorvaneRpcResponse> dispatch(const CorvaneServer& s, CorvaneRpcRequest request,
                                             net::AnswerMemory& memory) {
  using R = CorvaneRpcResponse;
  switch (request.index()) {
    case 0: co_return R::make<0>(co_await s.create_braid(std::move(std::get<0>(request.value).request), memory));
    case 1: co_return R::make<1>(co_await s.get_braid(std::move(std::get<1>(request.value).id), memory));
    case 2: co_return R::make<2>(co_await s.get_braid_by_hash(std::move(std::get<2>(request.value).hash), memory));
    case 3: {
      auto& q = std::get<3>(request.value);
      co_return R::make<3>(co_await s.query_braids(std::move(q.filter), q.order, memory));
    }
    case 4: co_return R::make<4>(co_await s.delete_braid(std::move(std::get<4>(request.value).id), memory));
    case 5: {
      auto& q = std::get<5>(request.value);
      co_return R::make<5>(
          co_await s.provenance_graph(std::move(q.entity), q.max_depth, q.include_activities, memory));
    }
    case 6: {
      auto& q = std::get<6>(request.value);
      co_return R::make<6>(co_await s.attribution_chain(std::move(q.hash), std::move(q.config), memory));
    }
    case 7: {
      auto& q = std::get<7>(request.value);
      co_return R::make<7>(co_await s.calculate_rewards(std::move(q.hash), q.total_value, memory));
    }
    case 8: {
      auto& q = std::get<8>(request.value);
      co_return R::make<8>(co_await s.top_contributors(std::move(q.hash), q.limit, memory));
    }
    case 9: {
      auto& q = std::get<9>(request.value);
      co_return R::make<9>(co_await s.agent_contributions(std::move(q.agent), q.time_range, memory));
    }
    case 10: co_return R::make<10>(co_await s.braids_by_agent(std::move(std::get<10>(request.value).agent), memory));
    case 11: co_return R::make<11>(co_await s.compress_session(std::move(std::get<11>(request.value).session), memory));
    case 12: {
      auto& q = std::get<12>(request.value);
      co_return R::make<12>(co_await s.create_meta_braid(std::move(q.braid_ids), std::move(q.summary_type), memory));
    }
    case 13: {
      auto& q = std::get<13>(request.value);
      co_return R::make<13>(co_await s.anchor_braid(std::move(q.braid_id), std::move(q.tholk_id), memory));
    }
    case 14: co_return R::make<14>(co_await s.verify_anchor(std::move(std::get<14>(request.value).braid_id), memory));
    case 15: co_return R::make<15>(co_await s.export_provo(std::move(std::get<15>(request.value).hash), memory));
    case 16: {
      auto& q = std::get<16>(request.value);
      co_return R::make<16>(co_await s.export_graph_provo(std::move(q.entity), q.depth, memory));
    }
    case 17: co_return R::make<17>(co_await s.health_check());
    case 18: co_return R::make<18>(co_await s.health_liveness());
    case 19: co_return R::make<19>(co_await s.health_readiness());
    default: co_return R::make<20>(co_await s.status());
  }
}

}  // namespace

}  // namespace corvane::service::rpc

#include "corvane-service/jsonrpc/attribution_methods.hpp"

// g++ 12 reports the coroutine frame's own sized operator delete as
// mismatched with the operator new that allocated the frame (a false
// positive on Asio's awaitable frames after inlining).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>

#include <spdlog/spdlog.h>

#include "corvane-core/encoding/messages.hpp"
#include "corvane-integration/log/event.hpp"
#include "corvane-query/time_text.hpp"
#include "corvane-service/access/changes.hpp"
#include "corvane-service/access/root_braid.hpp"
#include "corvane-service/app/app_state.hpp"
#include "corvane-service/backend/engine_work.hpp"
#include "corvane-service/jsonrpc/answer_hold.hpp"
#include "corvane-service/jsonrpc/attribution_params.hpp"
#include "corvane-service/jsonrpc/braid_methods.hpp"
#include "corvane-service/jsonrpc/params.hpp"
#include "corvane-service/jsonrpc/recording_limits.hpp"

namespace corvane::service::jsonrpc {

namespace asio = boost::asio;
using core::encoding::messages::quoted_value;

namespace {

// A share or amount as JSON: null when it is not a finite number.
nlohmann::json number_or_null(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); }

// A key whose unsigned order is the IEEE 754 total order of the doubles.
std::uint64_t total_order_key(double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  return (bits & (1ULL << 63)) ? ~bits : bits | (1ULL << 63);
}

// The log target of the attribution handlers' events.
constexpr std::string_view kTarget = "corvane_service::handlers::jsonrpc::attribution";

// What a witness braid's content hash starts with.
constexpr std::string_view kWitnessPrefix = "witness:";

// The chain of a braid already read and checked, computed from that braid
// itself (its ancestors are read by the walk).
asio::awaitable<tl::expected<factory::AttributionChain, DispatchError>> chain_from(const app::AppState& state,
                                                                                core::braid::Braid root,
                                                                                factory::AttributionConfig config,
                                                                                core::memory::Allowance& memory) {
  auto work = backend::over_store(*state.store, [engine = state.query_engine, root = std::move(root),
                                                 config = std::move(config),
                                                 memory = core::memory::AllowanceHandle(memory)]() mutable {
    return engine->attribution_chain_from(root, std::move(config), *memory);
  });
  auto chain = co_await std::move(work);
  if (!chain) co_return tl::unexpected(internal(chain.error()));
  co_return std::move(*chain);
}

// The chain of the braid with this hash, refused like "braid.get" when the
// caller may not read that braid; computed from the braid that was checked,
// what it holds taken from `memory` as it grows.
asio::awaitable<tl::expected<factory::AttributionChain, DispatchError>> chain_of(
    const app::AppState& state, const Caller& caller, const core::types::ContentHash& hash,
    factory::AttributionConfig config, core::memory::Allowance& memory) {
  auto check = access::readable_root(state.query_engine, *state.store, hash, caller, memory);
  auto root = co_await std::move(check);
  if (!root) co_return tl::unexpected(internal(root.error()));
  if (root->refusal) co_return tl::unexpected(refusal_error(*root->refusal));
  if (!root->braid) co_return tl::unexpected(internal(query::QueryError::braid_not_found(hash)));
  auto work = chain_from(state, std::move(*root->braid), std::move(config), memory);
  co_return co_await std::move(work);
}

}  // namespace

std::vector<std::size_t> rank_by_share(const std::vector<double>& shares) {
  std::vector<std::size_t> order(shares.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  auto key = [&](std::size_t i) { return total_order_key(std::isfinite(shares[i]) ? shares[i] : 0.0); };
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return key(a) > key(b); });
  return order;
}

asio::awaitable<HandlerResult> handle_attribution_chain(const app::AppState& state, const Caller& caller,
                                                        nlohmann::json params, net::AnswerMemory& memory) {
  auto p = parse_params<ChainParams>(params);
  if (!p) co_return tl::unexpected(std::move(p.error()));
  auto work = chain_of(state, caller, p->hash, merge_attribution_config(p->config), memory);
  auto chain = co_await std::move(work);
  if (!chain) co_return tl::unexpected(std::move(chain.error()));
  co_return to_value(*chain, memory);
}

asio::awaitable<HandlerResult> handle_calculate_rewards(const app::AppState& state, const Caller& caller,
                                                        nlohmann::json params, net::AnswerMemory& memory) {
  auto p = parse_params<RewardsParams>(params);
  if (!p) co_return tl::unexpected(std::move(p.error()));
  auto work = chain_of(state, caller, p->hash, factory::AttributionConfig{}, memory);
  auto chain = co_await std::move(work);
  if (!chain) co_return tl::unexpected(std::move(chain.error()));
  nlohmann::json out = nlohmann::json::array();
  for (const auto& c : chain->contributors) {
    if (!push_within(out,
                     {{"agent", c.agent.str()},
                      {"amount", number_or_null(c.share * p->value)},
                      {"role", c.role.debug()},
                      {"share", number_or_null(c.share)}},
                     memory)) {
      break;
    }
  }
  co_return out;
}

asio::awaitable<HandlerResult> handle_top_contributors(const app::AppState& state, const Caller& caller,
                                                       nlohmann::json params, net::AnswerMemory& memory) {
  auto p = parse_params<TopContributorsParams>(params);
  if (!p) co_return tl::unexpected(std::move(p.error()));
  auto work = chain_of(state, caller, p->hash, factory::AttributionConfig{}, memory);
  auto chain = co_await std::move(work);
  if (!chain) co_return tl::unexpected(std::move(chain.error()));
  std::vector<double> shares;
  shares.reserve(chain->contributors.size());
  for (const auto& c : chain->contributors) shares.push_back(c.share);
  auto order = rank_by_share(shares);
  if (order.size() > p->limit) order.resize(p->limit);
  nlohmann::json out = nlohmann::json::array();
  for (std::size_t i : order) {
    const auto& c = chain->contributors[i];
    if (!push_within(out, {{"agent", c.agent.str()}, {"role", c.role.debug()}, {"share", number_or_null(c.share)}},
                     memory)) {
      break;
    }
  }
  co_return out;
}

asio::awaitable<HandlerResult> handle_attribution_witness(const app::AppState& state, const Caller& caller,
                                                          nlohmann::json params, net::AnswerMemory& memory) {
  auto p = parse_params<WitnessParams>(params);
  if (!p) co_return tl::unexpected(std::move(p.error()));
  // The witness braid is attributed to the witness agent. Its content hash
  // is made of that agent and the identifier of a braid already stored,
  // which is "urn:braid:" and `hash`: "witness:" identifier ":" agent. Each
  // goes into the store's index keys, held to an identifier's length.
  constexpr std::size_t frame = kWitnessPrefix.size() + core::types::BraidId::kPrefix.size() + 1;
  auto keys = braid_identifiers_fit("witness_agent", 0, p->witness_agent.size());
  if (keys) keys = composed_text_fits("hash", p->hash.view().size(), frame);
  if (keys) keys = composed_text_fits("witness_agent", p->witness_agent.size(), frame + p->hash.view().size());
  if (!keys) co_return tl::unexpected(std::move(keys.error()));

  auto lookup = backend::over_store(*state.store, [engine = state.query_engine, hash = p->hash,
                                                   memory = core::memory::AllowanceHandle(memory)] {
    return engine->get_by_hash(hash, *memory);
  });
  auto found = co_await std::move(lookup);
  if (!found) co_return tl::unexpected(internal(found.error()));
  if (!*found) {
    co_return tl::unexpected(
        DispatchError{codes::kNotFound, "Braid not found for hash: " + quoted_value(p->hash.view()), {}});
  }
  if (auto refused = check_braid_privacy_access(**found, caller)) co_return tl::unexpected(std::move(*refused));
  const core::types::BraidId attested = (*found)->id;

  // The chain of the braid just checked, not of whatever the hash names now.
  // Only its depth is answered: it goes before the answer is held.
  std::size_t chain_depth = 0;
  {
    auto work = chain_from(state, std::move(**found), factory::AttributionConfig{}, memory);
    auto chain = co_await std::move(work);
    if (!chain) co_return tl::unexpected(std::move(chain.error()));
    chain_depth = chain->contributors.size();
  }
  found->reset();

  // A stored braid whose identifier is not "urn:braid:" and its hash (one
  // read back as it was given) is held to the same length.
  std::string witness_hash = std::string(kWitnessPrefix) + attested.str() + ":" + p->witness_agent;
  if (auto fits = braid_identifiers_fit("hash", witness_hash.size(), 0); !fits) {
    co_return tl::unexpected(std::move(fits.error()));
  }
  const core::agents::Did witness_agent(p->witness_agent);
  core::types::BraidMetadata metadata;
  metadata.description = core::types::SharedText(p->event_type + " attestation for " + p->hash.str());
  metadata.custom.insert_or_assign("attestation_type", nlohmann::json(p->event_type));
  metadata.custom.insert_or_assign("attested_braid_id", nlohmann::json(attested.str()));
  auto braid = core::braid::Braid::builder()
                   .data_hash(core::types::ContentHash(std::move(witness_hash)))
                   .mime_type("application/octet-stream")
                   .with_size(0)
                   .attributed_to(witness_agent)
                   .metadata(std::move(metadata))
                   .build();
  if (!braid) co_return tl::unexpected(internal(braid.error().to_string()));

  // The answer is held before the witness braid is stored.
  nlohmann::json out = {
      {"chain_depth", chain_depth},
      {"event_type", p->event_type},
      {"hash", p->hash.str()},
      {"payload", std::move(p->payload)},
      {"witness_agent", p->witness_agent},
      {"witness_braid_id", braid->id.str()},
      {"witnessed_at", query::rfc3339_text(core::types::Timestamp(core::types::current_timestamp_nanos()))},
  };
  if (auto held = hold_answer(memory, out); !held) co_return tl::unexpected(std::move(held.error()));
  auto stored = store_for(state, caller, *braid, memory);
  if (auto done = co_await std::move(stored); !done) co_return tl::unexpected(std::move(done.error()));
  integration::log::event(core::trace::Level::info, kTarget, "attribution.witness: recorded audit attestation",
                          {{"hash", p->hash.str()},
                           {"witness_agent", p->witness_agent},
                           {"event_type", p->event_type},
                           {"witness_braid_id", braid->id.str()}});
  co_return out;
}

}  // namespace corvane::service::jsonrpc

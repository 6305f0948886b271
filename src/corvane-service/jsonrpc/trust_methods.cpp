#include "corvane-service/jsonrpc/trust_methods.hpp"

// g++ 12 reports the coroutine frame's own sized operator delete as
// mismatched with the operator new that allocated the frame (a false
// positive on Asio's awaitable frames after inlining).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "corvane-core/hash/base64.hpp"
#include "corvane-service/app/app_state.hpp"
#include "corvane-service/jsonrpc/answer_hold.hpp"
#include "corvane-service/jsonrpc/braid_methods.hpp"
#include "corvane-service/jsonrpc/params.hpp"
#include "corvane-service/jsonrpc/recording_limits.hpp"
#include "corvane-service/jsonrpc/trust_params.hpp"

namespace corvane::service::jsonrpc {

namespace asio = boost::asio;

namespace {

// The 6-bit value of a symbol of the standard alphabet, or -1.
int symbol_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string at(std::string_view what, unsigned char byte, std::size_t offset) {
  return std::string(what) + " " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

}  // namespace

std::string describe_base64_fault(std::string_view text) {
  std::size_t data = text.size();
  while (data > 0 && text[data - 1] == '=') --data;
  for (std::size_t i = 0; i < data; ++i) {
    if (symbol_value(text[i]) < 0) {
      if (text[i] == '=') return "Invalid padding";
      return at("Invalid symbol", static_cast<unsigned char>(text[i]), i);
    }
  }
  const std::size_t padding = text.size() - data;
  if (text.size() % 4 != 0 || padding > 2 || (padding > 0 && data % 4 + padding != 4)) {
    return padding > 0 ? "Invalid padding" : "Invalid input length";
  }
  if (data % 4 == 1) return "Invalid input length";
  // The unused low bits of the last symbol must be zero.
  if (data > 0 && data % 4 != 0) {
    const int last = symbol_value(text[data - 1]);
    const int unused = data % 4 == 2 ? 0x0f : 0x03;
    if (last & unused) return at("Invalid last symbol", static_cast<unsigned char>(text[data - 1]), data - 1);
  }
  return "Invalid input";
}

asio::awaitable<HandlerResult> handle_trust_event(const app::AppState& state, const Caller& caller,
                                                  nlohmann::json params, net::AnswerMemory& memory) {
  auto p = parse_params<TrustEventParams>(params);
  if (!p) co_return tl::unexpected(std::move(p.error()));
  const core::types::Timestamp at_time(p->timestamp ? *p->timestamp : core::types::current_timestamp_nanos());
  const auto& cg = p->cross_gate;
  // The braid's content hash is made of the gates, the event and the agent:
  // measured before it is made.
  auto keys = braid_identifiers_fit("cross_gate", cg.content_hash_seed_size(), cg.origin_agent.view().size());
  if (!keys) co_return tl::unexpected(std::move(keys.error()));

  core::witness::Witness witness = core::witness::Witness::unsigned_placeholder();
  if (p->signature) {
    // The bytes are recorded as given; no key is consulted.
    auto bytes = core::hash::base64_decode_canonical(*p->signature);
    if (!bytes) co_return tl::unexpected(internal("invalid base64 signature: " + describe_base64_fault(*p->signature)));
    witness = core::witness::Witness::from_gateway_ed25519(cg.origin_agent, *bytes, cg.gate_context());
  }

  auto braid = core::braid::Braid::builder()
                   .context(core::braid::BraidContext::with_uris(state.vocab_uri, state.base_uri))
                   .data_hash(core::types::ContentHash(cg.content_hash_seed()))
                   .mime_type("application/vnd.tessmark.trust-event")
                   .with_size(0)
                   .attributed_to(cg.origin_agent)
                   .generated_by(cg.to_activity(at_time))
                   .source_gate(cg.origin_gate)
                   .cross_gate(cg)
                   .witness(std::move(witness))
                   .with_generated_at_time(at_time)
                   .build();
  if (!braid) co_return tl::unexpected(internal(braid.error().to_string()));
  // The answer is held before the braid is stored.
  nlohmann::json answer = to_value(*braid, memory);
  if (auto held = hold_answer(memory, answer); !held) co_return tl::unexpected(std::move(held.error()));
  auto stored = store_for(state, caller, *braid, memory);
  if (auto done = co_await std::move(stored); !done) co_return tl::unexpected(std::move(done.error()));
  co_return answer;
}

}  // namespace corvane::service::jsonrpc

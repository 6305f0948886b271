#include "corvane-service/jsonrpc/anchoring_methods.hpp"

// g++ 12 reports the coroutine frame's own sized operator delete as
// mismatched with the operator new that allocated the frame (a false
// positive on Asio's awaitable frames after inlining).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <array>
#include <cstdint>
#include <optional>

#include "corvane-core/encoding/messages.hpp"
#include "corvane-core/hash/base64.hpp"
#include "corvane-service/app/app_state.hpp"
#include "corvane-service/jsonrpc/anchoring_params.hpp"
#include "corvane-service/jsonrpc/braid_methods.hpp"
#include "corvane-service/jsonrpc/params.hpp"

namespace corvane::service::jsonrpc {

namespace asio = boost::asio;
using core::braid::Braid;
using core::encoding::messages::quoted_value;

std::string default_tholk_id() { return "default"; }

namespace {

// What every answer of these methods says of a signature witness: it is
// there; nothing here has checked it against a key.
constexpr std::string_view kUnverifiedSignature = "unverified_signature";

// The stored braid of the identifier, readable by the caller.
asio::awaitable<tl::expected<Braid, DispatchError>> readable_braid(const app::AppState& state, const Caller& caller,
                                                                  const core::types::BraidId& id,
                                                                  core::memory::Allowance& memory) {
  auto get = state.store->get(id, memory);
  auto found = co_await std::move(get);
  if (!found) co_return tl::unexpected(internal(found.error()));
  if (!*found) {
    co_return tl::unexpected(DispatchError{codes::kNotFound, "Braid not found: " + quoted_value(id.view()), {}});
  }
  if (auto refused = check_braid_privacy_access(**found, caller)) co_return tl::unexpected(std::move(*refused));
  co_return std::move(**found);
}

// What every method here starts from: its params, and the stored braid they
// name, readable by the caller; `answer` makes the result from both.
template <class P, class F>
asio::awaitable<HandlerResult> over_target(const app::AppState& state, const Caller& caller, nlohmann::json params,
                                           net::AnswerMemory& memory, F answer) {
  auto p = parse_params<P>(params);
  if (!p) co_return tl::unexpected(std::move(p.error()));
  auto read = readable_braid(state, caller, p->braid_id, memory);
  auto braid = co_await std::move(read);
  if (!braid) co_return tl::unexpected(std::move(braid.error()));
  co_return answer(*p, *braid);
}

// Lower-case hyphenated form of a UUID.
std::string uuid_text(const std::array<std::uint8_t, 16>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0f]);
  }
  return out;
}

// The content hash's 32 bytes in standard padded Base64, or none.
std::optional<std::string> hash_bytes_base64(const Braid& braid) {
  auto bytes = braid.data_hash.to_bytes32();
  if (!bytes) return std::nullopt;
  return core::hash::base64_encode(*bytes);
}

DispatchError not_sha256() {
  return DispatchError{codes::kInvalidParams, "Content hash must be sha256 (32 bytes)", {}};
}

}  // namespace

asio::awaitable<HandlerResult> handle_braid_commit(const app::AppState& state, const Caller& caller,
                                                   nlohmann::json params, net::AnswerMemory& memory) {
  return over_target<BraidCommitParams>(state, caller, std::move(params), memory,
                     [](BraidCommitParams& p, const Braid& braid) -> HandlerResult {
    auto uuid = braid.id.extract_uuid();
    auto bytes = hash_bytes_base64(braid);
    return nlohmann::json{
        {"attributed_to", braid.was_attributed_to.str()},
        {"braid_id", braid.id.str()},
        {"data_hash", braid.data_hash.str()},
        {"data_hash_bytes", bytes ? nlohmann::json(*bytes) : nlohmann::json(nullptr)},
        {"generated_at", braid.generated_at_time.nanos},
        {"is_signed", braid.is_signed()},
        {"mime_type", braid.mime_type.str()},
        {"size", braid.size},
        {"tholk_id", std::move(p.tholk_id)},
        {"uuid", uuid ? uuid_text(*uuid) : braid.id.str()},
    };
  });
}

asio::awaitable<HandlerResult> handle_braid_anchor(const app::AppState& state, const Caller& caller,
                                                   nlohmann::json params, net::AnswerMemory& memory) {
  return over_target<BraidAnchorParams>(state, caller, std::move(params), memory,
                     [](BraidAnchorParams& p, const Braid& braid) -> HandlerResult {
    auto bytes = hash_bytes_base64(braid);
    if (!bytes) return tl::unexpected(not_sha256());
    // Only the preimage is computed: nothing is sent to the ledger, so the
    // answer reports it prepared, not anchored.
    return nlohmann::json{
        {"anchor_preimage", braid.compute_anchor_preimage(p.branch_id).str()},
        {"anchored_at_branch", false},
        {"braid_id", braid.id.str()},
        {"branch_id", p.branch_id},
        {"content_hash", std::move(*bytes)},
        {"status", "prepared"},
    };
  });
}

asio::awaitable<HandlerResult> handle_anchor_braid(const app::AppState& state, const Caller& caller,
                                                   nlohmann::json params, net::AnswerMemory& memory) {
  return over_target<AnchorBraidParams>(state, caller, std::move(params), memory,
                     [](AnchorBraidParams& p, const Braid& braid) -> HandlerResult {
    auto bytes = hash_bytes_base64(braid);
    if (!bytes) return tl::unexpected(not_sha256());
    std::string_view given = p.braid_id.view();
    if (given.starts_with(core::types::BraidId::kPrefix)) given.remove_prefix(core::types::BraidId::kPrefix.size());
    return nlohmann::json{
        {"anchored", false},
        {"braid_id", std::string(given)},
        {"content_hash", std::move(*bytes)},
        {"status", "prepared"},
        {"tholk_id", std::move(p.tholk_id)},
    };
  });
}

asio::awaitable<HandlerResult> handle_verify_anchor(const app::AppState& state, const Caller& caller,
                                                    nlohmann::json params, net::AnswerMemory& memory) {
  return over_target<VerifyAnchorParams>(state, caller, std::move(params), memory,
                     [](VerifyAnchorParams& p, const Braid& braid) -> HandlerResult {
    const bool signed_ = braid.is_signed();
    // Neither the ledger nor a key is consulted: a signature witness is
    // reported as present and unverified, and nothing as anchored.
    nlohmann::json out{
        {"anchored", false},
        {"braid_id", p.braid_id.str()},
        {"data_hash", braid.data_hash.str()},
        {"generated_at_time", braid.generated_at_time.nanos},
        {"verification_status", signed_ ? kUnverifiedSignature : std::string_view("unanchored")},
    };
    if (signed_) out["witness"] = to_value(braid.witness);
    return out;
  });
}

}  // namespace corvane::service::jsonrpc

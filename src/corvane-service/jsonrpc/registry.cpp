/*
 * Maps a request's method name to the function that handles it. Two compile-time checks keep the
 * table in step with the method list and keep aliases apart from method names. A lookup first
 * drops names that are too long, lowers the case of the rest, searches the table, and then tries
 * the aliases. Everything it reads is constant, so lookups share no changing state.
 */
#include "corvane-service/jsonrpc/registry.hpp"

#include <algorithm>

#include "corvane-service/jsonrpc/anchoring_methods.hpp"
#include "corvane-service/jsonrpc/attribution_methods.hpp"
#include "corvane-service/jsonrpc/auth_methods.hpp"
#include "corvane-service/jsonrpc/braid_methods.hpp"
#include "corvane-service/jsonrpc/capabilities_methods.hpp"
#include "corvane-service/jsonrpc/composition_methods.hpp"
#include "corvane-service/jsonrpc/compression_methods.hpp"
#include "corvane-service/jsonrpc/contribution_methods.hpp"
#include "corvane-service/jsonrpc/health_methods.hpp"
#include "corvane-service/jsonrpc/identity_methods.hpp"
#include "corvane-service/jsonrpc/pipeline_methods.hpp"
#include "corvane-service/jsonrpc/provenance_methods.hpp"
#include "corvane-service/jsonrpc/tools_methods.hpp"
#include "corvane-service/jsonrpc/trust_methods.hpp"

namespace corvane::service::jsonrpc {

namespace {

using core::identity::json_rpc_method;
using core::identity::kJsonRpcMethods;

// Order matters: entry i must carry the name at position i of kJsonRpcMethods, or the build stops
// at the assertion below. Adding a method therefore means placing it at the same position in both
// lists and raising the array size here and on kMethods. One handler may serve several names, as
// handle_capability_list does for "capabilities.list" and "capability.list".
constexpr std::array<MethodEntry, 40> kTable = {{
    {json_rpc_method("braid.create"), &handle_braid_create},
    {json_rpc_method("braid.get"), &handle_braid_get},
    {json_rpc_method("braid.get_by_hash"), &handle_braid_get_by_hash},
    {json_rpc_method("braid.query"), &handle_braid_query},
    {json_rpc_method("braid.delete"), &handle_braid_delete},
    {json_rpc_method("braid.commit"), &handle_braid_commit},
    {json_rpc_method("braid.anchor"), &handle_braid_anchor},
    {json_rpc_method("anchoring.anchor"), &handle_anchor_braid},
    {json_rpc_method("anchoring.verify"), &handle_verify_anchor},
    {json_rpc_method("provenance.graph"), &handle_provenance_graph},
    {json_rpc_method("provenance.export_provo"), &handle_export_provo},
    {json_rpc_method("provenance.export_graph_provo"), &handle_export_graph_provo},
    {json_rpc_method("attribution.chain"), &handle_attribution_chain},
    {json_rpc_method("attribution.calculate_rewards"), &handle_calculate_rewards},
    {json_rpc_method("attribution.top_contributors"), &handle_top_contributors},
    {json_rpc_method("attribution.witness"), &handle_attribution_witness},
    {json_rpc_method("compression.compress_session"), &handle_compress_session_sync},
    {json_rpc_method("compression.create_meta_braid"), &handle_create_meta_braid},
    {json_rpc_method("contribution.record"), &handle_record_contribution},
    {json_rpc_method("contribution.record_session"), &handle_record_session},
    {json_rpc_method("contribution.record_dehydration"), &handle_record_dehydration},
    {json_rpc_method("contribution.record_provenance"), &handle_record_provenance},
    {json_rpc_method("pipeline.attribute"), &handle_pipeline_attribute},
    {json_rpc_method("health.check"), &handle_health},
    {json_rpc_method("health.liveness"), &handle_liveness},
    {json_rpc_method("health.readiness"), &handle_readiness},
    {json_rpc_method("identity.get"), &handle_identity_get},
    {json_rpc_method("capabilities.list"), &handle_capability_list},
    {json_rpc_method("capability.list"), &handle_capability_list},
    {json_rpc_method("tools.list"), &handle_tools_list},
    {json_rpc_method("tools.call"), &handle_tools_call},
    {json_rpc_method("composition.halden_health"), &handle_halden_health},
    {json_rpc_method("composition.vardon_health"), &handle_vardon_health},
    {json_rpc_method("composition.wexel_health"), &handle_wexel_health},
    {json_rpc_method("composition.quorin_health"), &handle_quorin_health},
    {json_rpc_method("lifecycle.status"), &handle_lifecycle_status},
    {json_rpc_method("trust.event"), &handle_trust_event},
    {json_rpc_method("auth.mode"), &handle_auth_mode},
    {json_rpc_method("auth.check"), &handle_auth_check},
    {json_rpc_method("auth.peer_info"), &handle_auth_peer_info},
}};

constexpr bool table_follows_method_list() {
  for (std::size_t i = 0; i < kTable.size(); ++i) {
    if (kTable[i].name != kJsonRpcMethods[i]) return false;
  }
  return true;
}
static_assert(table_follows_method_list(), "the method table must list the methods in the order of the method list");

// Lookup tries the methods before the aliases, so an alias spelled like a method would be shadowed
// by it. Stopping the build keeps such an entry from going unnoticed.
constexpr bool aliases_are_not_methods() {
  for (const auto& a : kMethodAliases) {
    for (auto m : kJsonRpcMethods) {
      if (a.alias == m) return false;
    }
  }
  return true;
}
static_assert(aliases_are_not_methods(), "an alias must not be a method name");

// The longest name of a method or an alias.
constexpr std::size_t kLongestName = [] {
  // Aliases are counted as well as methods, since find_handler rejects by this length before
  // aliases are tried; leaving them out could make a long alias unreachable.
  std::size_t longest = 0;
  for (const auto& m : kTable) longest = std::max(longest, m.name.size());
  for (const auto& a : kMethodAliases) longest = std::max(longest, a.alias.size());
  return longest;
}();

}  // namespace

const std::array<MethodEntry, 40> kMethods = kTable;

// Only the ASCII letters A to Z change, whatever the locale: 'B' is 66 and becomes 98, 'b', so
// "Braid.Get" becomes "braid.get". Other bytes stay as they are and the length does not change.
std::string normalize_method(std::string name) {
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return name;
}

// The comparison is exact, so the name must already be in lower case if the aliases are. The view
// returned comes from the matching alias entry, not from `name`, and so does not depend on the
// argument's lifetime.
std::optional<std::string_view> resolve_alias(std::string_view name) noexcept {
  for (const auto& a : kMethodAliases) {
    if (a.alias.size() == name.size() && a.alias == name) return a.canonical;
  }
  return std::nullopt;
}

// The pointer returned refers into kMethods and stays valid for the life of the program. A name
// not in the table gives null.
const MethodEntry* find_method(std::string_view name) noexcept {
  for (const auto& m : kMethods) {
    if (m.name.size() == name.size() && m.name == name) return &m;
  }
  return nullptr;
}

// Expects a name already normalized. An entry without a handler is treated like a missing one, and
// the aliases are tried next. An alias is followed for one step: its canonical name is searched
// among the methods, not among the aliases again, so a chain of aliases would end in null.
MethodHandler find_handler_normalized(std::string_view name) noexcept {
  if (const MethodEntry* m = find_method(name); m != nullptr && m->handler != nullptr) return m->handler;
  if (auto canonical = resolve_alias(name)) {
    if (const MethodEntry* m = find_method(*canonical)) return m->handler;
  }
  return nullptr;
}

MethodHandler find_handler(std::string_view name) {
  // A name longer than every method's names none, however it is cased.
  if (name.size() > kLongestName) return nullptr;
  // Lowering the case needs a copy of the name, and the length test above bounds how large that
  // copy gets. Testing the raw name is enough because normalizing keeps its length.
  return find_handler_normalized(normalize_method(std::string(name)));
}

}  // namespace corvane::service::jsonrpc

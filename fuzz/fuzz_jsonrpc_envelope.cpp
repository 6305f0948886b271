// Feeds arbitrary bytes to the JSON-RPC envelope and params readers, as the
// HTTP endpoint meets them: the body as a value, then each request of it
// (one, or each element of a batch) through the request reader, the
// credential readers and the params records of the methods. Every failure
// must be an error value; every answer must be written.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <nlohmann/json.hpp>

#include "corvane-compression/session.hpp"
#include "corvane-core/contributions/contribution_record.hpp"
#include "corvane-core/contributions/session_contribution.hpp"
#include "corvane-core/encoding/api.hpp"
#include "corvane-core/hash/base64.hpp"
#include "corvane-core/witness/dehydration_summary.hpp"
#include "corvane-service/access/credentials.hpp"
#include "corvane-service/gate/method_gate.hpp"
#include "corvane-service/jsonrpc/anchoring_params.hpp"
#include "corvane-service/jsonrpc/attribution_params.hpp"
#include "corvane-service/jsonrpc/braid_params.hpp"
#include "corvane-service/jsonrpc/compression_params.hpp"
#include "corvane-service/jsonrpc/contribution_params.hpp"
#include "corvane-service/jsonrpc/dispatch_outcome.hpp"
#include "corvane-service/jsonrpc/params.hpp"
#include "corvane-service/jsonrpc/pipeline_params.hpp"
#include "corvane-service/jsonrpc/provenance_params.hpp"
#include "corvane-service/jsonrpc/registry.hpp"
#include "corvane-service/jsonrpc/request.hpp"
#include "corvane-service/jsonrpc/tools_params.hpp"
#include "corvane-service/jsonrpc/trust_methods.hpp"
#include "corvane-service/jsonrpc/trust_params.hpp"

namespace {

using namespace corvane::service::jsonrpc;
using namespace corvane::service::access;

// Reads params as T and drops the value, so a successful read is not looked at further. A refusal
// must have the code -32602 and a message that starts with "Invalid params: "; one with any other
// code or prefix traps and becomes a finding.
template <class T>
void params_as(const nlohmann::json& params) {
  auto p = parse_params<T>(params);
  if (!p && (p.error().code != -32602 || !p.error().message.starts_with("Invalid params: "))) __builtin_trap();
}

// Takes raw by value because the request is used up on the way: raw is moved into the reader, then
// params and id into the answer. is_notification therefore has to look at raw before read_request
// does.
void one(nlohmann::json raw, const corvane::service::gate::MethodGate& gate) {
  (void)is_notification(raw);
  auto request = read_request(std::move(raw));
  // A value that is JSON but not a readable request is still answered, with a null id and the code
  // -32700, and the answer's text is written too.
  if (!request) {
    (void)response_text(JsonRpcResponse::failure(nullptr, -32700, "Parse error: " + request.error().message()));
    return;
  }
  (void)find_handler(request->method);
  (void)caller_context_from_params(request->params);
  (void)caller_from_params(gate, request->params);
  // The same params go through each record type whatever method the request names, so one input
  // reaches all these readers. They take params by const reference, so a read leaves them
  // unchanged for the next.
  params_as<CreateBraidParams>(request->params);
  params_as<GetBraidParams>(request->params);
  params_as<GetByHashParams>(request->params);
  params_as<QueryBraidsParams>(request->params);
  params_as<ToolCallParams>(request->params);
  params_as<RecordProvenanceRequest>(request->params);
  params_as<PipelineRequest>(request->params);
  params_as<corvane::core::contributions::ContributionRecord>(request->params);
  params_as<corvane::core::contributions::SessionContribution>(request->params);
  params_as<corvane::core::witness::DehydrationSummary>(request->params);
  params_as<BraidCommitParams>(request->params);
  params_as<BraidAnchorParams>(request->params);
  params_as<AnchorBraidParams>(request->params);
  params_as<VerifyAnchorParams>(request->params);
  params_as<ProvenanceParams>(request->params);
  params_as<ExportProvoParams>(request->params);
  params_as<ExportGraphProvoParams>(request->params);
  // Called directly rather than through params_as because the value is needed for the merge; a
  // refusal here is passed over without checking its code or message.
  if (auto chain = parse_params<ChainParams>(request->params)) (void)merge_attribution_config(chain->config);
  params_as<RewardsParams>(request->params);
  params_as<TopContributorsParams>(request->params);
  params_as<WitnessParams>(request->params);
  params_as<corvane::compression::Session>(request->params);
  params_as<MetaBraidParams>(request->params);
  // The signature is optional, and the fault is described only for text the canonical decoder has
  // refused.
  if (auto trust = parse_params<TrustEventParams>(request->params); trust && trust->signature) {
    if (!corvane::core::hash::base64_decode_canonical(*trust->signature)) (void)describe_base64_fault(*trust->signature);
  }
  // Comes after the readers, so that they see params as they arrived. The next statement moves
  // params and id away, so nothing may read them later.
  strip_reserved(request->params);
  (void)response_text(into_response(DispatchOutcome(std::in_place_index<0>, std::move(request->params)), std::move(request->id)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built on the first input and shared by the later ones.
  static const corvane::service::gate::MethodGate gate(corvane::service::gate::EnforcementMode::Enforced);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto body = corvane::core::encoding::parse_json(text);
  if (!body) return 0;
  // Only the outer array is unpacked: [[1],2] gives two calls, the first with [1] whole, and []
  // gives none.
  if (body->is_array()) {
    for (auto& element : *body) one(std::move(element), gate);
  } else {
    one(std::move(*body), gate);
  }
  return 0;
}

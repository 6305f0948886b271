/*
 * Settles the memory taken for a finished result to the size of its value tree, then reserves room
 * for its text, and turns a refusal at either step into the JSON-RPC error to answer.
 */
#include "corvane-service/jsonrpc/answer_hold.hpp"

#include <algorithm>

#include "corvane-core/encoding/json_footprint.hpp"
#include "corvane-core/encoding/json_text_size.hpp"
#include "corvane-service/jsonrpc/error_codes.hpp"

namespace corvane::service::jsonrpc {

DispatchError refused_memory(const net::AnswerMemory& memory) {
  if (auto why = memory.past_budget()) return DispatchError{codes::kInvalidRequest, "Invalid Request: " + *why, {}};
  return DispatchError{codes::kInternalError, std::string(net::kBusyText), {}};
}

tl::expected<void, DispatchError> hold_answer(net::AnswerMemory& memory, const nlohmann::json& result) {
  return hold_answer(memory, result, 0);
}

tl::expected<void, DispatchError> hold_answer(net::AnswerMemory& memory, const nlohmann::json& result,
                                              std::size_t text_bytes) {
  auto busy = [&memory] { return tl::unexpected(refused_memory(memory)); };
  // An earlier refusal is tested first: settling the footprint of an incomplete result could
  // succeed and let it pass as whole.
  if (memory.refused() || !memory.settle(core::encoding::json_footprint(result))) return busy();
  // The larger size wins: with `text_bytes` 200 and a result of 5 bytes, 200 are held.
  switch (memory.hold_text(std::max(text_bytes, core::encoding::json_text_size(result)))) {
    case net::AnswerMemory::TextRoom::Held: return {};
    case net::AnswerMemory::TextRoom::Busy: return busy();
    case net::AnswerMemory::TextRoom::TooLarge:
      return tl::unexpected(DispatchError{codes::kInternalError, memory.too_large_text() + "; nothing was changed", {}});
  }
  return busy();
}

}  // namespace corvane::service::jsonrpc

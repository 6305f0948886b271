#pragma once

// How a method that changes something keeps room for its answer first: the
// answer of a change that was made must never be "server busy" or an
// over-limit error, since the caller would take the change as not made.
//
// The method builds its result before it changes anything (its takes drawn
// from the answer's memory as usual), then holds it: its value tree stays
// taken and its text's room is held by the front end that will write it,
// within the front end's limit for one answer. Only then does the method
// change the store; after that nothing of its answer can be refused.

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "corvane-service/jsonrpc/dispatch_outcome.hpp"
#include "corvane-service/net/answer_memory.hpp"

namespace corvane::service::jsonrpc {

// The error of work refused memory: -32603 "server busy, retry later",
// or, when a refusal would have taken past the whole budget
// (net::AnswerMemory::past_budget), -32600 "Invalid Request: " and why: no
// retry could pass.
[[nodiscard]] DispatchError refused_memory(const net::AnswerMemory& memory);
// Its message's longest text.
inline constexpr std::size_t kRefusedMemoryTextMax = 17 + net::kPastBudgetTextMax;

// Holds `result` as the answer `memory` will carry. Refused, with nothing
// changed yet: refused_memory() when the budget has no room for it, or
// when a take from `memory` was refused already (what was built then is
// incomplete, and the dispatcher answers the same in its place), -32603
// with the front end's over-limit text when its text would pass the front
// end's limit for one answer.
//
// `result` must be all `memory` holds: what it holds is settled to the
// value tree's footprint. What the method takes afterwards (the record it
// stores) is taken once the answer is held.
[[nodiscard]] tl::expected<void, DispatchError> hold_answer(net::AnswerMemory& memory, const nlohmann::json& result);

// The same, with room held for at least `text_bytes` of text: for a method
// whose error after a partial change (naming what was changed) may be
// longer than its result.
[[nodiscard]] tl::expected<void, DispatchError> hold_answer(net::AnswerMemory& memory, const nlohmann::json& result,
                                                            std::size_t text_bytes);

}  // namespace corvane::service::jsonrpc

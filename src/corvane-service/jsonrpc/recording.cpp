#include "corvane-service/jsonrpc/recording.hpp"

// g++ 12 reports the coroutine frame's own sized operator delete as
// mismatched with the operator new that allocated the frame (a false
// positive on Asio's awaitable frames after inlining).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <fmt/format.h>

#include "corvane-core/braid/builder.hpp"
#include "corvane-core/encoding/json_drop.hpp"
#include "corvane-core/encoding/json_footprint.hpp"
#include "corvane-core/encoding/json_heap_size.hpp"
#include "corvane-core/encoding/json_text_size.hpp"
#include "corvane-core/memory/heap_size.hpp"
#include "corvane-service/app/app_state.hpp"
#include "corvane-service/jsonrpc/answer_hold.hpp"
#include "corvane-service/jsonrpc/braid_methods.hpp"
#include "corvane-service/jsonrpc/params.hpp"

namespace corvane::service::jsonrpc {

std::string Recording::id_for(std::string_view content_hash) {
  return std::string(core::types::BraidId::kPrefix) + std::string(content_hash);
}

tl::expected<core::braid::Braid, core::error::CorvaneError> Recording::build(
    std::string content_hash, std::string_view mime_type, std::uint64_t size, std::string agent,
    std::optional<core::types::BraidMetadata> metadata, core::types::TessmarkAttributes tsmk) const {
  auto builder = core::braid::Braid::builder()
                     .data_hash(core::types::ContentHash(std::move(content_hash)))
                     .mime_type(mime_type)
                     .with_size(size)
                     .attributed_to(core::agents::Did(std::move(agent)));
  if (metadata) builder = std::move(builder).metadata(std::move(*metadata));
  return std::move(builder).tsmk(std::move(tsmk)).context(state_.braid_context).build();
}

const std::string& Recording::planned_hash(std::size_t i) const {
  hash_of_(i, hash_);
  return hash_;
}

std::string Recording::planned_id(std::size_t i) const { return id_for(planned_hash(i)); }

bool Recording::is_planned(std::string_view id, std::size_t i) const {
  constexpr std::string_view prefix = core::types::BraidId::kPrefix;
  return id.starts_with(prefix) && id.substr(prefix.size()) == planned_hash(i);
}

nlohmann::json Recording::planned_value() {
  nlohmann::json out = nlohmann::json::array();
  if (!memory_.take(core::memory::heap::vector_storage(count_, sizeof(nlohmann::json)))) return out;
  out.get_ref<nlohmann::json::array_t&>().reserve(count_);
  for (std::size_t i = 0; i < count_; ++i) {
    if (!push_within(out, planned_id(i), memory_)) break;
  }
  return out;
}

Recording::PlannedSizes Recording::planned_sizes() const {
  namespace json_heap = core::encoding::json_heap;
  constexpr std::size_t prefix = core::types::BraidId::kPrefix.size();
  PlannedSizes n;
  n.text = 2 + (count_ == 0 ? 0 : count_ - 1);
  // The error's data object, its one member and the list's storage; each
  // identifier is composed as planned_id() composes it.
  n.tree = json_heap::kObject + json_heap::member(kStoredBraidIds.size()) + json_heap::kArray +
           json_heap::elements(count_);
  for (std::size_t i = 0; i < count_; ++i) {
    const std::string& hash = planned_hash(i);
    // The prefix has nothing to escape.
    n.text += prefix + core::encoding::json_string_text_size(hash);
    n.tree += json_heap::kString + core::memory::heap::assigned_text(prefix + hash.size());
  }
  return n;
}

tl::expected<void, DispatchError> Recording::hold(nlohmann::json&& result) {
  answer_ = std::move(result);
  // The error of a call halted part way names at most the planned
  // identifiers but the last.
  const PlannedSizes planned = planned_sizes();
  auto held = hold_answer(memory_, answer_, planned.text + kHaltedErrorRoom);
  if (!held) return held;
  // Its list is built once the answer is dropped: what the answer held
  // serves it, and what it may hold beyond that is taken now.
  const std::size_t answer_holds = core::encoding::json_footprint(answer_);
  if (planned.tree > answer_holds && !list_room_.take(planned.tree - answer_holds)) {
    return tl::unexpected(refused_memory(memory_));
  }
  held_ = true;
  return held;
}

boost::asio::awaitable<tl::expected<void, DispatchError>> Recording::store_braid(const core::braid::Braid& braid) {
  // Storing begins only once the answer naming every braid is held, and
  // stores only the braids it names.
  if (!held_) co_return tl::unexpected(halted("a recording stored before its answer was held"));
  if (stored_ >= count_ || !is_planned(braid.id.view(), stored_)) {
    co_return tl::unexpected(halted("braid " + braid.id.str() + " is not the one answered"));
  }
  // At shutdown the call stops between two braids: its answer says so, and
  // names what it stored when it stored any.
  if (state_.shutdown.fired()) {
    if (stored_ == 0) co_return tl::unexpected(internal(std::string("the server is shutting down: nothing was stored")));
    co_return tl::unexpected(naming_stored(internal(fmt::format(
        "the server is shutting down: {} of the {} braids were stored, the rest were not", stored_, count_))));
  }
  // A stored braid of the same identifier that the caller may not read is
  // not replaced: the call halts with the read's refusal.
  auto put = store_for(state_, caller_, braid, memory_);
  auto stored = co_await std::move(put);
  if (!stored) co_return tl::unexpected(naming_stored(std::move(stored.error())));
  ++stored_;
  co_return tl::expected<void, DispatchError>{};
}

tl::expected<void, DispatchError> Recording::storable(std::size_t floor) {
  if (auto fits = state_.store->floor_storable(floor); !fits) {
    return tl::unexpected(naming_stored(store_failure(fits.error())));
  }
  return {};
}

DispatchError Recording::naming_stored(DispatchError e) {
  if (stored_ == 0) return e;
  // The error is answered in place of the answer held: the list is built
  // in the room the answer gives back and the room hold() took beside it,
  // which stays taken with the error until it is written. It is taken
  // apart element by element (drop_json): a tree dropped whole is taken
  // apart through a list of its elements' slots, a list's storage again.
  core::encoding::drop_json(answer_);
  list_room_.keep();
  nlohmann::json ids = nlohmann::json::array();
  ids.get_ref<nlohmann::json::array_t&>().reserve(stored_);
  for (std::size_t i = 0; i < stored_; ++i) ids.push_back(planned_id(i));
  e.data_members = nlohmann::json::object();
  e.data_members[std::string(kStoredBraidIds)] = std::move(ids);
  return e;
}

DispatchError Recording::halted(std::string text) { return naming_stored(internal(std::move(text))); }

}  // namespace corvane::service::jsonrpc

#pragma once

// The rules every recording method follows: the identifiers of the braids
// a call will store are known from its input before anything is stored
// ("urn:braid:" and each content hash), so its whole answer is built and
// held first (answer_hold.hpp); then braids are made and stored one at a
// time in input order, nothing is rolled back, and the first failure ends
// the call. The failure's answer is the error of the step that failed
// (-32603 with the lower error's text, -32602 for a braid too large to be
// stored, -32001 for one that would replace a braid the caller may not
// read) and, once a braid is stored, in "data" the identifiers of the
// braids this call stored before it ("stored_braid_ids"), so the caller
// knows what is already recorded. A failure before the first braid is
// stored is the plain error: nothing was stored, and one refused memory is
// answered "server busy" by the dispatcher, since a retry may pass.
//
// The identifiers are read from the call's parsed params each time they
// are needed (its count of braids and the content hash of each), never
// kept as a list of copies.
//
// The recording keeps the answer it holds. A call halted part way answers
// its error in place of it: the list of the braids stored is built once
// that answer is dropped, in the room the answer gave back and what hold()
// took beyond it for a list of every planned identifier, so that the list
// is never a copy the budget does not see.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "corvane-core/braid/braid.hpp"
#include "corvane-core/braid/tessmark_attributes.hpp"
#include "corvane-core/braid/braid_metadata.hpp"
#include "corvane-service/access/caller.hpp"
#include "corvane-service/jsonrpc/dispatch_outcome.hpp"
#include "corvane-service/net/answer_memory.hpp"

namespace corvane::service::app {
struct AppState;
}

namespace corvane::service::jsonrpc {

// The fallback agent of braids whose input names none.
inline constexpr std::string_view kUnknownAgent = "did:key:unknown";

// The member of a halted call's error data that names what it stored.
inline constexpr std::string_view kStoredBraidIds = "stored_braid_ids";

// The text held beyond the identifiers for the error of a call halted part
// way (its code, message, source detail and envelope): an error longer
// than this, which no store error comes near, is written as any answer is.
inline constexpr std::size_t kHaltedErrorRoom = 1024;

// What one recording call will store and has stored so far.
class Recording {
 public:
  // Writes the content hash of the i-th braid the call will store into
  // `hash` (replacing what it held), read from the call's params.
  using HashOf = std::function<void(std::size_t i, std::string& hash)>;

  // The call will store `count` braids, in order, the i-th of the content
  // hash hash_of(i) writes: its identifier is id_for() of that hash. What
  // storing holds is drawn from `memory`, which must outlive the recording,
  // as must what `hash_of` reads.
  Recording(const app::AppState& state, access::Caller caller, net::AnswerMemory& memory, std::size_t count,
            HashOf hash_of)
      : state_(state),
        caller_(std::move(caller)),
        memory_(memory),
        count_(count),
        hash_of_(std::move(hash_of)),
        list_room_(memory) {}

  // The identifier of the braid made from content with this hash.
  [[nodiscard]] static std::string id_for(std::string_view content_hash);

  // How many braids the call will store.
  [[nodiscard]] std::size_t planned() const noexcept { return count_; }
  // The identifier of the i-th of them.
  [[nodiscard]] std::string planned_id(std::size_t i) const;
  // The planned identifiers as a JSON array, for the answer. What it holds
  // is taken from the memory as it grows: when a take is refused it stays
  // incomplete, and hold() refuses it.
  [[nodiscard]] nlohmann::json planned_value();

  // Holds `result`, the answer of the whole call, and room for the error
  // of a call halted part way (its text, and what its list of stored
  // identifiers holds beyond what `result` holds); before anything is
  // stored. Refused as hold_answer refuses, with nothing stored.
  [[nodiscard]] tl::expected<void, DispatchError> hold(nlohmann::json&& result);
  // The answer held, for a call that stored every braid it planned.
  [[nodiscard]] nlohmann::json answer() { return std::move(answer_); }

  // Stores the next planned braid (or, when it could not be made, fails
  // with the maker's error) and counts it. What the braid holds is taken
  // from the memory while it is stored. A braid whose identifier is not
  // the next planned one is not stored: the answer held names it.
  template <class E>
  boost::asio::awaitable<tl::expected<void, DispatchError>> store(tl::expected<core::braid::Braid, E> made) {
    if (!made) co_return tl::unexpected(halted(made.error().to_string()));
    auto stored = co_await store_braid(*made);
    co_return stored;
  }

  // Refuses, as storing it would, the next braid when the least it holds
  // once read back (`floor`, core::braid::decoded_floor of what it will be
  // made of) passes the stored limit: asked before the braid is built. The
  // error names what was stored before it.
  [[nodiscard]] tl::expected<void, DispatchError> storable(std::size_t floor);

  // A braid built directly, without the factory: content hash text taken
  // unchanged, the MIME type, the size, the agent, the metadata when given
  // and the family attributes.
  [[nodiscard]] tl::expected<core::braid::Braid, core::error::CorvaneError> build(
      std::string content_hash, std::string_view mime_type, std::uint64_t size, std::string agent,
      std::optional<core::types::BraidMetadata> metadata, core::types::TessmarkAttributes tsmk) const;

  // How many braids were stored so far: the first this many planned.
  [[nodiscard]] std::size_t stored() const noexcept { return stored_; }

 private:
  boost::asio::awaitable<tl::expected<void, DispatchError>> store_braid(const core::braid::Braid& braid);
  // The error `e` of the step that failed, naming what was stored before
  // it when anything was: the answer held is dropped for it.
  [[nodiscard]] DispatchError naming_stored(DispatchError e);
  [[nodiscard]] DispatchError halted(std::string text);
  // What the planned identifiers come to, counted without making them: the
  // length of their JSON array's text, and what the error data listing
  // them all holds.
  struct PlannedSizes {
    std::size_t text = 0;
    std::size_t tree = 0;
  };
  [[nodiscard]] PlannedSizes planned_sizes() const;
  // The i-th planned content hash, in hash_.
  const std::string& planned_hash(std::size_t i) const;
  // Whether `id` is the i-th planned identifier, compared without
  // composing it.
  [[nodiscard]] bool is_planned(std::string_view id, std::size_t i) const;

  const app::AppState& state_;
  access::Caller caller_;  // whose braids these are: none replaces one it may not read
  net::AnswerMemory& memory_;
  const std::size_t count_;
  const HashOf hash_of_;
  mutable std::string hash_;  // the last content hash read, reused
  bool held_ = false;         // hold() succeeded: storing may begin
  std::size_t stored_ = 0;
  nlohmann::json answer_;          // held by hold(), until answer() or a halt drops it
  core::memory::Taken list_room_;  // what the list of stored identifiers may hold past answer_
};

}  // namespace corvane::service::jsonrpc

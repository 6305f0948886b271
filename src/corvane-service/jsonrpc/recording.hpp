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

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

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

// The text held beyond the identifiers for the error of a call halted part
// way (its code, message, source detail and envelope): an error longer
// than this, which no store error comes near, is written as any answer is.
inline constexpr std::size_t kHaltedErrorRoom = 1024;

// What one recording call will store and has stored so far.
class Recording {
 public:
  // `planned`: the identifiers of the braids the call will store, in
  // order (id_for() of each content hash). What storing holds is drawn
  // from `memory`, which must outlive the recording.
  Recording(const app::AppState& state, access::Caller caller, net::AnswerMemory& memory,
            std::vector<std::string> planned)
      : state_(state), caller_(std::move(caller)), memory_(memory), planned_(std::move(planned)) {}

  // The identifier of the braid made from content with this hash.
  [[nodiscard]] static std::string id_for(std::string_view content_hash);

  [[nodiscard]] const std::vector<std::string>& planned() const noexcept { return planned_; }
  // The planned identifiers as a JSON array, for the answer.
  [[nodiscard]] nlohmann::json planned_value() const;

  // Holds `result`, the answer of the whole call, and room for the error
  // of a call halted part way; before anything is stored. Refused as
  // hold_answer refuses, with nothing stored.
  [[nodiscard]] tl::expected<void, DispatchError> hold(const nlohmann::json& result);

  // Stores the next planned braid (or, when it could not be made, fails
  // with the maker's error) and notes its identifier. What the braid holds
  // is taken from the memory while it is stored. A braid whose identifier
  // is not the next planned one is not stored: the answer held names it.
  template <class E>
  boost::asio::awaitable<tl::expected<void, DispatchError>> store(tl::expected<core::braid::Braid, E> made) {
    if (!made) co_return tl::unexpected(halted(made.error().to_string()));
    auto stored = co_await store_braid(*made);
    co_return stored;
  }

  // A braid built directly, without the factory: content hash text taken
  // unchanged, the MIME type, the size, the agent, the metadata when given
  // and the family attributes.
  [[nodiscard]] tl::expected<core::braid::Braid, core::error::CorvaneError> build(
      std::string content_hash, std::string_view mime_type, std::uint64_t size, std::string agent,
      std::optional<core::types::BraidMetadata> metadata, core::types::TessmarkAttributes tsmk) const;

  // The identifiers stored so far, in storing order.
  [[nodiscard]] const std::vector<std::string>& ids() const noexcept { return ids_; }
  [[nodiscard]] nlohmann::json ids_value() const;

 private:
  boost::asio::awaitable<tl::expected<void, DispatchError>> store_braid(const core::braid::Braid& braid);
  // The error `e` of the step that failed, naming what was stored before
  // it when anything was.
  [[nodiscard]] DispatchError naming_stored(DispatchError e) const;
  [[nodiscard]] DispatchError halted(std::string text) const;

  const app::AppState& state_;
  access::Caller caller_;  // whose braids these are: none replaces one it may not read
  net::AnswerMemory& memory_;
  const std::vector<std::string> planned_;
  bool held_ = false;  // hold() succeeded: storing may begin
  std::vector<std::string> ids_;
};

}  // namespace corvane::service::jsonrpc

#pragma once

// The rules every recording method follows: braids are made and stored one
// at a time in input order, nothing is rolled back, and the first failure
// ends the call. The failure's answer is -32603 with the lower error's text
// and, in "data", the identifiers of the braids this call stored before it
// ("stored_braid_ids"), so the caller knows what is already recorded.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "corvane-core/braid/braid.hpp"
#include "corvane-core/braid/tessmark_attributes.hpp"
#include "corvane-core/braid/braid_metadata.hpp"
#include "corvane-core/memory/allowance.hpp"
#include "corvane-service/access/caller.hpp"
#include "corvane-service/jsonrpc/dispatch_outcome.hpp"

namespace corvane::service::app {
struct AppState;
}

namespace corvane::service::jsonrpc {

// The fallback agent of braids whose input names none.
inline constexpr std::string_view kUnknownAgent = "did:key:unknown";

// What one recording call has stored so far.
class Recording {
 public:
  // What storing holds is drawn from `memory`, which must outlive the
  // recording.
  Recording(const app::AppState& state, access::Caller caller, core::memory::Allowance& memory)
      : state_(state), caller_(std::move(caller)), memory_(memory) {}

  // Stores the braid (or, when it could not be made, fails with the
  // maker's error) and notes its identifier.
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

  [[nodiscard]] const std::vector<std::string>& ids() const noexcept { return ids_; }
  // The identifiers as a JSON array, in storing order.
  [[nodiscard]] nlohmann::json ids_value() const;

 private:
  boost::asio::awaitable<tl::expected<void, DispatchError>> store_braid(const core::braid::Braid& braid);
  [[nodiscard]] DispatchError halted(std::string text) const;

  const app::AppState& state_;
  access::Caller caller_;  // whose braids these are: none replaces one it may not read
  core::memory::Allowance& memory_;
  std::vector<std::string> ids_;
};

}  // namespace corvane::service::jsonrpc

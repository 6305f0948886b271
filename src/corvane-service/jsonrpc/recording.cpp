#include "corvane-service/jsonrpc/recording.hpp"

// g++ 12 reports the coroutine frame's own sized operator delete as
// mismatched with the operator new that allocated the frame (a false
// positive on Asio's awaitable frames after inlining).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "corvane-core/braid/builder.hpp"
#include "corvane-service/access/changes.hpp"
#include "corvane-service/app/app_state.hpp"
#include "corvane-service/jsonrpc/braid_methods.hpp"
#include "corvane-service/jsonrpc/params.hpp"

namespace corvane::service::jsonrpc {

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

nlohmann::json Recording::ids_value() const {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& id : ids_) out.push_back(id);
  return out;
}

boost::asio::awaitable<tl::expected<void, DispatchError>> Recording::store_braid(const core::braid::Braid& braid) {
  // A stored braid of the same identifier that the caller may not read is
  // not replaced: the call halts with the read's refusal.
  auto put = access::put_replacing_readable(*state_.store, braid, caller_, memory_);
  auto refused = co_await std::move(put);
  if (!refused) co_return tl::unexpected(halted(refused.error().to_string()));
  if (*refused) {
    DispatchError e = refusal_error(**refused);
    e.data_members = nlohmann::json::object();
    e.data_members["stored_braid_ids"] = ids_value();
    co_return tl::unexpected(std::move(e));
  }
  ids_.push_back(braid.id.str());
  co_return tl::expected<void, DispatchError>{};
}

DispatchError Recording::halted(std::string text) const {
  DispatchError e = internal(std::move(text));
  e.data_members = nlohmann::json::object();
  e.data_members["stored_braid_ids"] = ids_value();
  return e;
}

}  // namespace corvane::service::jsonrpc

#include "corvane-service/backend/braid_backend.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::service::backend {

namespace asio = boost::asio;
using core::braid::Braid;
using store::StoreError;
using store::StoreResult;

BraidBackend BraidBackend::memory() {
  return BraidBackend(Kind::Memory, std::make_shared<store::MemoryStore>(), std::nullopt);
}

BraidBackend BraidBackend::persistent(std::shared_ptr<store::BraidStore> store, asio::any_io_executor blocking_pool) {
  return BraidBackend(Kind::Oskel, std::move(store), std::move(blocking_pool));
}

template <class T, class F>
BraidBackend::Op<T> BraidBackend::run(F op) const {
  store::BraidStore& s = *store_;
  if (!pool_) co_return op(s);
  try {
    co_return co_await asio::co_spawn(
        *pool_, [&s, &op]() -> asio::awaitable<StoreResult<T>> { co_return op(s); }, asio::use_awaitable);
  } catch (const std::exception& e) {
    co_return tl::unexpected(StoreError{StoreError::Kind::TaskJoin, e.what()});
  }
}

BraidBackend::Op<void> BraidBackend::put(const Braid& braid) const {
  return run<void>([&braid](store::BraidStore& s) { return s.put(braid); });
}
BraidBackend::Op<std::optional<Braid>> BraidBackend::get(const core::types::BraidId& id) const {
  return run<std::optional<Braid>>([&id](store::BraidStore& s) { return s.get(id); });
}
BraidBackend::Op<std::optional<Braid>> BraidBackend::get_by_hash(const core::types::ContentHash& hash) const {
  return run<std::optional<Braid>>([&hash](store::BraidStore& s) { return s.get_by_hash(hash); });
}
BraidBackend::Op<std::vector<Braid>> BraidBackend::get_all_by_hash(const core::types::ContentHash& hash) const {
  return run<std::vector<Braid>>([&hash](store::BraidStore& s) { return s.get_all_by_hash(hash); });
}
BraidBackend::Op<bool> BraidBackend::remove(const core::types::BraidId& id) const {
  return run<bool>([&id](store::BraidStore& s) { return s.remove(id); });
}
BraidBackend::Op<bool> BraidBackend::exists(const core::types::BraidId& id) const {
  return run<bool>([&id](store::BraidStore& s) { return s.exists(id); });
}
BraidBackend::Op<store::QueryResult> BraidBackend::query(const store::QueryFilter& filter,
                                                        store::QueryOrder order) const {
  return run<store::QueryResult>([&filter, order](store::BraidStore& s) { return s.query(filter, order); });
}
BraidBackend::Op<std::uint64_t> BraidBackend::count(const store::QueryFilter& filter) const {
  return run<std::uint64_t>([&filter](store::BraidStore& s) { return s.count(filter); });
}
BraidBackend::Op<std::vector<Braid>> BraidBackend::by_agent(const core::agents::Did& agent) const {
  return run<std::vector<Braid>>([&agent](store::BraidStore& s) { return s.by_agent(agent); });
}
BraidBackend::Op<std::vector<Braid>> BraidBackend::derived_from(const core::types::ContentHash& hash) const {
  return run<std::vector<Braid>>([&hash](store::BraidStore& s) { return s.derived_from(hash); });
}
BraidBackend::Op<void> BraidBackend::put_activity(const core::activities::Activity& activity) const {
  return run<void>([&activity](store::BraidStore& s) { return s.put_activity(activity); });
}
BraidBackend::Op<std::optional<core::activities::Activity>> BraidBackend::get_activity(std::string_view id) const {
  return run<std::optional<core::activities::Activity>>([id](store::BraidStore& s) { return s.get_activity(id); });
}
BraidBackend::Op<std::vector<core::activities::Activity>> BraidBackend::activities_for_braid(
    const core::types::BraidId& braid_id) const {
  return run<std::vector<core::activities::Activity>>(
      [&braid_id](store::BraidStore& s) { return s.activities_for_braid(braid_id); });
}

}  // namespace corvane::service::backend

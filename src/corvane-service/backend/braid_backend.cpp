/*
 * Gives coroutine callers one interface to a braid store, whether its work runs inline or on a
 * blocking pool. Reads go straight to run(), which picks the pool and copies the arguments into
 * the job. Writes first offer themselves to write_if_free, which may finish them at once on the
 * in-memory store, and go through run() when it declines. The two braid writes check the size with
 * storable() before either step and account for the job's copy of the braid. Memory use is charged
 * to the caller's Allowance, which travels to the job in an AllowanceHandle.
 */
#include "corvane-service/backend/braid_backend.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <tuple>

#include "corvane-core/braid/braid_footprint.hpp"
#include "corvane-core/braid/footprint.hpp"
#include "corvane-core/braid/meta_braid_floor.hpp"
#include "corvane-core/encoding/api.hpp"
#include "corvane-core/memory/sub_allowance.hpp"
#include "corvane-service/backend/run_on_pool.hpp"
#include "corvane-service/net/default_budget.hpp"

namespace corvane::service::backend {

namespace asio = boost::asio;
using core::braid::Braid;
using store::StoreError;
using store::StoreResult;

// The budget is worked out at the first call and kept, so later calls answer the same limit even
// if the machine's state has changed.
std::size_t BraidBackend::default_stored_limit() {
  static const std::size_t limit = net::default_budget().bytes / kStoredShare;
  return limit;
}

// One object is handed over twice: as the general store for run(), and as a MemoryStore because
// write_if_free needs the try_ methods of that type.
BraidBackend BraidBackend::memory(std::optional<asio::any_io_executor> blocking_pool) {
  auto memory = std::make_shared<store::MemoryStore>();
  return BraidBackend(Kind::Memory, memory, std::move(blocking_pool), memory);
}

BraidBackend BraidBackend::persistent(std::shared_ptr<store::BraidStore> store, asio::any_io_executor blocking_pool) {
  return BraidBackend(Kind::Oskel, std::move(store), std::move(blocking_pool));
}

namespace {

// How a store operation that threw is answered, on the pool or inline.
StoreError failed(const std::exception& e) { return StoreError{StoreError::Kind::TaskJoin, e.what()}; }

}  // namespace

// Runs op against the store and answers its result. An argument wrapped in std::cref must stay
// valid until the tuple below has been made, or to the end of op when it runs inline.
template <class T, BraidBackend::Access A, class F, class... Args>
BraidBackend::Op<T> BraidBackend::run(F op, Args... args) const {
  // Writes and reads may use different pools; an operation whose kind has none runs inline, on the
  // caller's own thread and with the caller's own arguments.
  const auto pool = A == Access::Write ? pool_ : read_pool();
  if (!pool) co_return op(*store_, args...);
  // The job borrows nothing: a caller that goes away while it runs (a server
  // shut down with requests in flight) frees nothing the job reads. It drops
  // its copies (an allowance's handle among them) on the pool before its
  // result is handed back (run_on_pool).
  using Owned = std::tuple<std::remove_cvref_t<std::unwrap_reference_t<Args>>...>;
  // Unwrapping the reference is what makes this a copy: std::cref(braid) becomes a Braid in the
  // tuple, not a reference to the caller's. The store is held by shared_ptr, so it outlives the
  // job too.
  auto job = [store = store_, op, owned = Owned(args...)] {
    return std::apply([&](const auto&... a) { return op(*store, a...); }, owned);
  };
  // Named before the await: g++ 12 destroys a temporary made inside a
  // co_await expression twice.
  auto pooled = run_on_pool(*pool, std::move(job));
  try {
    co_return co_await std::move(pooled);
  } catch (const std::exception& e) {
    // What the job throws becomes a TaskJoin error carrying the exception's text, so callers
    // handle one kind of failure.
    co_return tl::unexpected(failed(e));
  }
}

// Without a pool, run() does the write inline and waits for the lock:
// nothing is gained by trying first.
template <class Attempt>
std::invoke_result_t<Attempt&, store::MemoryStore&> BraidBackend::write_if_free(Attempt attempt) const {
  // An empty answer means the write was not done and the caller must go on to run(). A set one is
  // final, even when it holds an error: running the write again could repeat it.
  if (!memory_ || !pool_) return std::nullopt;
  try {
    return attempt(*memory_);
  } catch (const std::exception& e) {
    // A throw is a final answer too, and is not tried again on the pool.
    return tl::unexpected(failed(e));
  }
}

// Each allowance goes to the job in a handle that keeps it alive.
using core::memory::Allowance;
using core::memory::AllowanceHandle;

// Checks that the braid, once decoded, stays within stored_limit_. The floor comes first because
// it can refuse a huge braid before any text is written; only a braid that passes it is written
// out and measured.
StoreResult<void> BraidBackend::storable(const Braid& braid, Allowance& allowance) const {
  if (auto fits = floor_storable(core::braid::decoded_floor(braid)); !fits) return fits;
  // Writing the text can fail for two reasons, the limit or the budget. This separate allowance
  // tells them apart through refused().
  core::memory::SubAllowance held(allowance);
  std::string text;
  // A text longer than the limit decodes to more than it: writing stops
  // there.
  const bool written = core::encoding::append_json_text(
      text, braid, core::encoding::TextBounds{.limit = stored_limit_, .memory = &held});
  if (!written && held.refused()) return tl::unexpected(StoreError::budget_spent());
  // A text that was cut off counts as at least one above the limit, so it is refused below: with a
  // limit of 1000 and 1000 characters written, holds is 1001. A complete text counts by its
  // decoded footprint, or by its length when that gives no value.
  const std::size_t holds =
      written ? core::braid::decoded_footprint(text).value_or(text.size()) : std::max(text.size(), stored_limit_ + 1);
  if (holds > stored_limit_) return tl::unexpected(StoreError::too_large(holds, stored_limit_));
  return {};
}

// A floor equal to the limit passes; with a limit of 1000, 1000 is accepted and 1001 refused.
StoreResult<void> BraidBackend::floor_storable(std::size_t floor) const {
  if (floor > stored_limit_) return tl::unexpected(StoreError::too_large_floor(floor, stored_limit_));
  return {};
}

// Needs just the members and the summary, so a meta braid that is too large can be refused before
// it is built.
StoreResult<void> BraidBackend::meta_braid_storable(std::span<const core::types::BraidId> members,
                                                    const core::braid::SummaryType& summary) const {
  return floor_storable(core::braid::meta_braid_floor(members, summary));
}

// The record text storable() writes grows as the store's own writing of it
// grows (the same writer, and a text within the limit is written whole by
// both), so its peak stands for both; the store's index keys and the copy
// are held while the store writes.
StoreResult<std::size_t> BraidBackend::write_room(const Braid& braid, Allowance& allowance) const {
  core::memory::SubAllowance text(allowance);
  // storable() charges its text to this allowance, so the peak read below covers the whole check.
  if (auto checked = storable(braid, text); !checked) return tl::unexpected(std::move(checked.error()));
  // The peak is used, not what is held now. With a peak of 4000, 200 for index keys and 600 for
  // the copy, the room is 4800 with a pool and 4200 without.
  return text.peak() + store_->index_key_room(braid) +
         (pool_ ? core::braid::footprint(braid, core::braid::Texts::Shared) : 0);
}

// A write's braid goes to a pool job as a copy of its own, sharing its
// texts: taken while the job holds it. A write done inline needs no copy.
BraidBackend::Op<void> BraidBackend::put(const Braid& braid, Allowance& allowance) const {
  // A braid that is too large is refused before the store is touched.
  if (auto checked = storable(braid, allowance); !checked) co_return tl::unexpected(std::move(checked.error()));
  // The lambda may borrow braid and allowance because it runs to its end here, before this
  // coroutine can suspend.
  if (auto done = write_if_free([&](store::MemoryStore& m) { return m.try_put(braid, allowance); })) {
    co_return std::move(*done);
  }
  // Declared in the coroutine and not in a block, so that the amount stays taken across the await
  // below, while the job holds its copy.
  core::memory::Taken copy(allowance);
  // Without a pool the test stops at pool_ and nothing is taken.
  if (pool_ && !copy.take(core::braid::footprint(braid, core::braid::Texts::Shared))) {
    co_return tl::unexpected(StoreError::budget_spent());
  }
  auto done = run<void, Access::Write>([](store::BraidStore& s, const Braid& b, const AllowanceHandle& a) { return s.put(b, *a); },
                        std::cref(braid), AllowanceHandle(allowance));
  co_return co_await std::move(done);
}
// Like the other reads, this is a plain function that returns run()'s operation, so id is passed
// on by reference and must outlive the start of the operation.
BraidBackend::Op<std::optional<Braid>> BraidBackend::get(const core::types::BraidId& id, Allowance& allowance) const {
  return run<std::optional<Braid>>(
      [](store::BraidStore& s, const core::types::BraidId& i, const AllowanceHandle& a) { return s.get(i, *a); },
      std::cref(id), AllowanceHandle(allowance));
}
BraidBackend::Op<std::optional<Braid>> BraidBackend::get_by_hash(const core::types::ContentHash& hash,
                                                                 Allowance& allowance) const {
  return run<std::optional<Braid>>([](store::BraidStore& s, const core::types::ContentHash& h,
                                      const AllowanceHandle& a) { return s.get_by_hash(h, *a); },
                                   std::cref(hash), AllowanceHandle(allowance));
}
// Answers a list where get_by_hash answers at most one braid, since several can be stored under
// one hash.
BraidBackend::Op<std::vector<Braid>> BraidBackend::get_all_by_hash(const core::types::ContentHash& hash,
                                                                   Allowance& allowance) const {
  return run<std::vector<Braid>>([](store::BraidStore& s, const core::types::ContentHash& h,
                                    const AllowanceHandle& a) { return s.get_all_by_hash(h, *a); },
                                 std::cref(hash), AllowanceHandle(allowance));
}
// Nothing is added to the store, so there is no size check and no braid copy to account for.
BraidBackend::Op<bool> BraidBackend::remove(const core::types::BraidId& id, Allowance& allowance) const {
  if (auto done = write_if_free([&](store::MemoryStore& m) { return m.try_remove(id, allowance); })) {
    co_return std::move(*done);
  }
  // Marked as a write, so run() uses pool_ and not the pool for reads.
  auto pooled = run<bool, Access::Write>(
      [](store::BraidStore& s, const core::types::BraidId& i, const AllowanceHandle& a) { return s.remove(i, *a); },
      std::cref(id), AllowanceHandle(allowance));
  co_return co_await std::move(pooled);
}
// Takes no allowance: the answer is a single bool.
BraidBackend::Op<bool> BraidBackend::exists(const core::types::BraidId& id) const {
  return run<bool>([](store::BraidStore& s, const core::types::BraidId& i) { return s.exists(i); }, std::cref(id));
}
BraidBackend::Op<bool> BraidBackend::remove_if(const core::types::BraidId& id, store::BraidCondition may_remove,
                                               Allowance& allowance) const {
  // The condition is lent to the attempt, not moved: when the attempt declines, it is still whole
  // for the move into run() below.
  if (auto done = write_if_free([&](store::MemoryStore& m) { return m.try_remove_if(id, may_remove, allowance); })) {
    co_return std::move(*done);
  }
  auto pooled = run<bool, Access::Write>(
      [](store::BraidStore& s, const core::types::BraidId& i, const store::BraidCondition& c,
         const AllowanceHandle& a) { return s.remove_if(i, c, *a); },
      std::cref(id), std::move(may_remove), AllowanceHandle(allowance));
  co_return co_await std::move(pooled);
}
// Works as put() does, but the condition travels with the braid and the store judges it within the
// same call as the write. Checking with get() and then calling put() would leave a gap in which
// another write could change the stored braid.
BraidBackend::Op<std::optional<store::AccessTerms>> BraidBackend::put_if_replaceable(const Braid& braid,
                                                                                     store::BraidCondition may_replace,
                                                                                     Allowance& allowance) const {
  if (auto checked = storable(braid, allowance); !checked) co_return tl::unexpected(std::move(checked.error()));
  if (auto done = write_if_free(
          [&](store::MemoryStore& m) { return m.try_put_if_replaceable(braid, may_replace, allowance); })) {
    co_return std::move(*done);
  }
  // Covers the braid's copy alone; the condition that is moved into the job is not counted.
  core::memory::Taken copy(allowance);
  if (pool_ && !copy.take(core::braid::footprint(braid, core::braid::Texts::Shared))) {
    co_return tl::unexpected(StoreError::budget_spent());
  }
  auto done = run<std::optional<store::AccessTerms>, Access::Write>(
      [](store::BraidStore& s, const Braid& b, const store::BraidCondition& c, const AllowanceHandle& a) {
        return s.put_if_replaceable(b, c, *a);
      },
      std::cref(braid), std::move(may_replace), AllowanceHandle(allowance));
  co_return co_await std::move(done);
}
// The filter is copied for a pool job through its reference wrapper; order is a plain value and is
// passed as it is.
BraidBackend::Op<store::QueryResult> BraidBackend::query(const store::QueryFilter& filter, store::QueryOrder order,
                                                        Allowance& allowance) const {
  return run<store::QueryResult>([](store::BraidStore& s, const store::QueryFilter& f, store::QueryOrder o,
                                    const AllowanceHandle& a) { return s.query(f, o, *a); },
                                 std::cref(filter), order, AllowanceHandle(allowance));
}
BraidBackend::Op<std::uint64_t> BraidBackend::count(const store::QueryFilter& filter) const {
  return run<std::uint64_t>([](store::BraidStore& s, const store::QueryFilter& f) { return s.count(f); }, std::cref(filter));
}
// Without arguments the job's tuple is empty, and the shared store is all it holds.
BraidBackend::Op<std::uint64_t> BraidBackend::stored_count() const {
  return run<std::uint64_t>([](store::BraidStore& s) { return s.stored_count(); });
}
BraidBackend::Op<std::vector<Braid>> BraidBackend::by_agent(const core::agents::Did& agent,
                                                            Allowance& allowance) const {
  return run<std::vector<Braid>>(
      [](store::BraidStore& s, const core::agents::Did& d, const AllowanceHandle& a) { return s.by_agent(d, *a); },
      std::cref(agent), AllowanceHandle(allowance));
}
// The hash is the one derived from, not that of the braids in the answer.
BraidBackend::Op<std::vector<Braid>> BraidBackend::derived_from(const core::types::ContentHash& hash,
                                                                Allowance& allowance) const {
  return run<std::vector<Braid>>([](store::BraidStore& s, const core::types::ContentHash& h,
                                    const AllowanceHandle& a) { return s.derived_from(h, *a); },
                                 std::cref(hash), AllowanceHandle(allowance));
}
// Has no allowance and no size check: storable() measures braids alone. The order is otherwise
// that of remove(), an attempt first and then the pool.
BraidBackend::Op<void> BraidBackend::put_activity(const core::activities::Activity& activity) const {
  if (auto done = write_if_free([&](store::MemoryStore& m) { return m.try_put_activity(activity); })) {
    co_return std::move(*done);
  }
  auto pooled = run<void, Access::Write>(
      [](store::BraidStore& s, const core::activities::Activity& a) { return s.put_activity(a); }, std::cref(activity));
  // The activity is copied when run() builds its job, so the caller's object must live until then.
  co_return co_await std::move(pooled);
}
BraidBackend::Op<std::optional<core::activities::Activity>> BraidBackend::get_activity(std::string_view id,
                                                                                      Allowance& allowance) const {
  // The text is copied here: a view would lend the caller's text to the job.
  return run<std::optional<core::activities::Activity>>(
      [](store::BraidStore& s, const std::string& i, const AllowanceHandle& a) { return s.get_activity(i, *a); },
      std::string(id), AllowanceHandle(allowance));
}
// The answer is charged to the allowance through the handle. run() copies that handle into the
// job, so the allowance stays alive even if the caller is gone before the job ends.
BraidBackend::Op<std::vector<core::activities::Activity>> BraidBackend::activities_for_braid(
    const core::types::BraidId& braid_id, Allowance& allowance) const {
  return run<std::vector<core::activities::Activity>>(
      [](store::BraidStore& s, const core::types::BraidId& b, const AllowanceHandle& a) {
        return s.activities_for_braid(b, *a);
      },
      std::cref(braid_id), AllowanceHandle(allowance));
}

}  // namespace corvane::service::backend

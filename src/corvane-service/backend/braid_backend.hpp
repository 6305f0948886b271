#pragma once

#include <memory>
#include <optional>
#include <span>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "corvane-core/memory/allowance.hpp"
#include "corvane-store/braid_store.hpp"
#include "corvane-store/memory_store.hpp"

namespace corvane::service::backend {

// The one store value the service holds, chosen at start-up and shared by
// every listener, handler and engine through the application state.
//
// How stores meet the async run time: store operations are synchronous
// (BraidStore), and some may wait: the persistent store's on file I/O and
// fsync, the in-memory store's writes on its lock (a write waits until no
// query reads the braid map, however long the queries keep it; a read
// waits at most for the one write holding it). With a blocking pool, as
// start-up gives either store, each such operation is sent to it as a job
// of its own (run_on_pool.hpp), and the calling task suspends until it
// completes, resuming on its own executor once the job has dropped what it
// owned; so no wait of the store holds up a thread of a listener, and the
// listener answers its other connections (probes among them) meanwhile.
// Such are every operation of the persistent store, and each write of the
// in-memory store that finds the store's lock held: a write of the
// in-memory store is first tried inline (MemoryStore's try_ writes), done
// at once in the calling task when the lock is free, and only otherwise
// sent to the pool, where it waits. An exception escaping that job, or the
// write tried inline, is answered as StoreError::TaskJoin. The in-memory
// store's reads, and every operation without a pool (a store made for a
// test), run inline in the calling task. The dispatch adds no logging,
// conversion or retry.
//
// Every operation that answers braids or activities, every write and every
// removal takes an allowance, with no default: it goes to the store's
// operation as it is (see BraidStore), and a refused take answers
// StoreError::budget_spent(). The job on the pool holds it in an
// AllowanceHandle, which keeps an allowance owned by a shared_ptr alive;
// another must outlive the job. A write done inline draws on the same
// allowance as it would on the pool, less the copy of the braid a job
// holds: whichever way it goes, it is answered with its outcome.
//
// Nothing is stored that no read could take back within the memory budget:
// a braid whose decoded form would hold more than the stored limit, a share
// of the budget (kStoredShare), answers StoreError::too_large and nothing
// is stored. put and put_if_replaceable decide it first from the least the
// braid holds once read back (core::braid::decoded_floor), which needs no
// text, and only then write the braid's record text (drawn on the write's
// allowance) and count what reading it back would hold at its peak: a
// braid too large is refused as such whatever the allowance has left. The
// copy of the braid a pool job makes is drawn too, while the job holds it.
// Work that builds a braid only to store it asks floor_storable() first,
// with the floor of the parts the braid will be made of.
class BraidBackend {
 public:
  enum class Kind { Memory, Oskel };

  // One stored braid's decoded form may hold at most this share of the
  // memory budget: budget / kStoredShare.
  static constexpr std::size_t kStoredShare = 16;
  // The stored limit of the default memory budget.
  [[nodiscard]] static std::size_t default_stored_limit();

  // The in-memory store, empty; its operations run on `blocking_pool` when
  // one is given, inline otherwise.
  [[nodiscard]] static BraidBackend memory(std::optional<boost::asio::any_io_executor> blocking_pool = std::nullopt);

  // The persistent variant: a store whose operations block, run on
  // `blocking_pool`. This is the point where the persistent braid store
  // plugs in; the service offers no persistent store until it exists.
  [[nodiscard]] static BraidBackend persistent(std::shared_ptr<store::BraidStore> store,
                                               boost::asio::any_io_executor blocking_pool);

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The most one stored braid's decoded form may hold, in bytes; set from
  // the process's memory budget before the backend is shared.
  [[nodiscard]] std::size_t stored_limit() const noexcept { return stored_limit_; }
  void set_stored_limit(std::size_t bytes) noexcept { stored_limit_ = bytes; }
  // Refuses, as put would, a braid whose decoded form is known to hold at
  // least `floor` bytes (core::braid::decoded_floor of the parts it will be
  // made of) when that passes the stored limit: asked before a braid is
  // built only to be stored, so that a braid that could never be stored is
  // answered as too large, not refused for memory while it is built.
  [[nodiscard]] store::StoreResult<void> floor_storable(std::size_t floor) const;
  // The same for a meta-braid over `members` summarised as `summary`: its
  // lists, its members' texts and its summary's (core::braid::meta_braid_floor).
  [[nodiscard]] store::StoreResult<void> meta_braid_storable(std::span<const core::types::BraidId> members,
                                                           const core::braid::SummaryType& summary) const;
  // The store behind the dispatch, for engines that walk it synchronously;
  // they must run on read_pool() when there is one.
  [[nodiscard]] const std::shared_ptr<store::BraidStore>& store() const noexcept { return store_; }
  [[nodiscard]] const std::optional<boost::asio::any_io_executor>& blocking_pool() const noexcept { return pool_; }
  // Where reads and the engines' walks run: the blocking pool for the
  // persistent store, which waits on file I/O; none (inline) for the
  // in-memory store, whose readers wait at most for one write to end (its
  // lock lets readers in ahead of waiting writers). Writes run on the
  // blocking pool whichever the store, when there is one, except the
  // in-memory store's that find its lock free: those are done inline.
  [[nodiscard]] std::optional<boost::asio::any_io_executor> read_pool() const {
    return kind_ == Kind::Oskel ? pool_ : std::nullopt;
  }

  template <class T>
  using Op = boost::asio::awaitable<store::StoreResult<T>>;

  Op<void> put(const core::braid::Braid& braid, core::memory::Allowance& allowance) const;
  // The most a put or put_if_replaceable of `braid` takes from its
  // allowance at once, beyond the index keys of a stored braid it replaces
  // (which only the persistent store builds, and whose size is not known
  // before that braid is read): its record text at the peak of its
  // writing, the store's index keys for its own rows, and the copy a pool
  // job holds (should the write go there). Found by writing the
  // record as put does, drawn on `allowance` while it is written and given
  // back before the call returns; for work that stores several braids and
  // keeps their room before it stores the first. A braid put would refuse
  // as too large answers StoreError::too_large as put does, and a refused
  // take StoreError::budget_spent().
  [[nodiscard]] store::StoreResult<std::size_t> write_room(const core::braid::Braid& braid,
                                                           core::memory::Allowance& allowance) const;
  Op<std::optional<core::braid::Braid>> get(const core::types::BraidId& id, core::memory::Allowance& allowance) const;
  Op<std::optional<core::braid::Braid>> get_by_hash(const core::types::ContentHash& hash,
                                                    core::memory::Allowance& allowance) const;
  Op<std::vector<core::braid::Braid>> get_all_by_hash(const core::types::ContentHash& hash,
                                                      core::memory::Allowance& allowance) const;
  Op<bool> remove(const core::types::BraidId& id, core::memory::Allowance& allowance) const;
  Op<bool> exists(const core::types::BraidId& id) const;
  // The store's conditional changes. The condition is taken by value and
  // goes with the job: it must hold copies of what it reads (capture by
  // value), since a pool job may outlive the caller's frame.
  Op<bool> remove_if(const core::types::BraidId& id, store::BraidCondition may_remove,
                     core::memory::Allowance& allowance) const;
  Op<std::optional<store::AccessTerms>> put_if_replaceable(const core::braid::Braid& braid,
                                                          store::BraidCondition may_replace,
                                                          core::memory::Allowance& allowance) const;
  Op<store::QueryResult> query(const store::QueryFilter& filter, store::QueryOrder order,
                               core::memory::Allowance& allowance) const;
  Op<std::uint64_t> count(const store::QueryFilter& filter) const;
  Op<std::uint64_t> stored_count() const;
  Op<std::vector<core::braid::Braid>> by_agent(const core::agents::Did& agent,
                                               core::memory::Allowance& allowance) const;
  Op<std::vector<core::braid::Braid>> derived_from(const core::types::ContentHash& hash,
                                                   core::memory::Allowance& allowance) const;
  Op<void> put_activity(const core::activities::Activity& activity) const;
  Op<std::optional<core::activities::Activity>> get_activity(std::string_view id,
                                                             core::memory::Allowance& allowance) const;
  Op<std::vector<core::activities::Activity>> activities_for_braid(const core::types::BraidId& braid_id,
                                                                   core::memory::Allowance& allowance) const;

 private:
  BraidBackend(Kind kind, std::shared_ptr<store::BraidStore> store,
               std::optional<boost::asio::any_io_executor> pool, std::shared_ptr<store::MemoryStore> memory = nullptr)
      : kind_(kind), store_(std::move(store)), pool_(std::move(pool)), memory_(std::move(memory)) {}

  // Whether an operation reads the store or changes it.
  enum class Access { Read, Write };
  // Runs op(store, args...) inline, or on the blocking pool (read_pool()
  // for a read) as a job that owns a share of the store and its own copies
  // of the arguments. A caller's object comes in a std::cref, copied only
  // for the pool.
  template <class T, Access A = Access::Read, class F, class... Args>
  Op<T> run(F op, Args... args) const;
  // A write that would go to the pool, done at once on the calling thread
  // if the in-memory store's lock is free: `attempt` calls one of its try_
  // writes and answers what that answers. None, with nothing done, when the
  // write must go through run() instead: the lock is held, or the store is
  // not the in-memory store, or there is no pool (then run() waits inline).
  template <class Attempt>
  std::invoke_result_t<Attempt&, store::MemoryStore&> write_if_free(Attempt attempt) const;

  // Whether `braid` may be stored: its record's decoded form within the
  // stored limit. Its floor is compared first; past it, the record text is
  // written (drawn on `allowance`) and counted, and held only while it
  // counts.
  [[nodiscard]] store::StoreResult<void> storable(const core::braid::Braid& braid,
                                                  core::memory::Allowance& allowance) const;

  Kind kind_;
  std::shared_ptr<store::BraidStore> store_;
  std::optional<boost::asio::any_io_executor> pool_;
  // The store again when it is the in-memory store, for its try_ writes.
  std::shared_ptr<store::MemoryStore> memory_;
  std::size_t stored_limit_ = default_stored_limit();
};

}  // namespace corvane::service::backend

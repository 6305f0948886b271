#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "corvane-core/activities/activity.hpp"
#include "corvane-core/agents/did.hpp"
#include "corvane-core/braid/braid.hpp"
#include "corvane-core/memory/allowance.hpp"
#include "corvane-core/memory/sub_allowance.hpp"
#include "corvane-store/access_terms.hpp"
#include "corvane-store/query_filter.hpp"
#include "corvane-store/query_order.hpp"
#include "corvane-store/query_result.hpp"
#include "corvane-store/store_error.hpp"

namespace corvane::store {

// A borrowed callable taking a braid: what `lend_by_hash` calls. It refers to
// the callable it was made from, which must outlive it (a lambda written in
// the call does).
class BraidVisitor {
 public:
  template <class F>
    requires(std::invocable<F&, const core::braid::Braid&> && !std::same_as<std::remove_cvref_t<F>, BraidVisitor>)
  BraidVisitor(F&& fn) noexcept  // NOLINT(google-explicit-constructor): made at the call
      : fn_(const_cast<void*>(static_cast<const void*>(std::addressof(fn)))),
        call_([](void* f, const core::braid::Braid& b) { (*static_cast<std::remove_reference_t<F>*>(f))(b); }) {}

  void operator()(const core::braid::Braid& b) const { call_(fn_, b); }

 private:
  void* fn_;
  void (*call_)(void*, const core::braid::Braid&);
};

// The operations every braid store offers. Implementations are shared by
// every listener and handler at once: each operation is safe to call from
// any thread concurrently with any other, and a call that completes before
// another starts is seen by it.
//
// Memory. Every operation that answers braids or activities, every write
// and every removal draws on the allowance its caller passes; there is no
// form that draws on nothing (a caller whose work no client causes passes
// core::memory::unlimited() and says why). The reads that keep nothing
// (exists, count, stored_count) take none.
//   - What a read answers is taken before it is made (a braid decoded or
//     copied, an activity copied, a page's storage, a candidate of a page's
//     selection, given back when a better one pushes it out) and stays taken
//     with the answer: the allowance's owner gives it back when it drops the
//     answer. What the read dropped on the way is given back.
//   - What an operation holds only while it runs (a record's serialized
//     text, the index keys of its rows, a braid decoded only to be lent) is
//     taken while it is held and given back before the operation returns.
//     What a write stores is the store's, not its caller's, and is not
//     taken. A change never decodes the braid it removes or replaces: it
//     reads only its access terms and what its index rows are built from,
//     so a braid too large to be read back is still removed or replaced.
//   - A refused take ends the operation at once with
//     StoreError::budget_spent(); its caller tells that apart by
//     allowance.refused(). A write or removal refused so has changed
//     nothing: every take comes before anything is committed.
//
// The operations are synchronous. A store whose work blocks (the persistent
// store) is run on the run time's blocking pool by the backend dispatch that
// the service holds, so callers on the async run time never block a worker.
class BraidStore {
 public:
  virtual ~BraidStore() = default;

  // Stores a copy of the braid under its identifier.
  virtual StoreResult<void> put(const core::braid::Braid& braid, core::memory::Allowance& allowance) = 0;
  // What a put of the braid takes at most at once for its index keys,
  // beside its record text: none for a store that builds no keys (the
  // persistent store builds one at a time). The keys of the rows of a
  // stored braid it replaces are not known before that braid is read.
  [[nodiscard]] virtual std::size_t index_key_room(const core::braid::Braid&) const { return 0; }
  // The braid stored under exactly this identifier, if any.
  virtual StoreResult<std::optional<core::braid::Braid>> get(const core::types::BraidId& id,
                                                             core::memory::Allowance& allowance) = 0;
  // One stored braid with this content hash, if any.
  virtual StoreResult<std::optional<core::braid::Braid>> get_by_hash(const core::types::ContentHash& hash,
                                                                     core::memory::Allowance& allowance) = 0;
  // Lends the braid get_by_hash would answer to `fn` for the length of the
  // call and answers whether there was one, so a caller that keeps the braid
  // copies it once, straight from the store's value. `fn` must not call the
  // store. A store that keeps no braids in memory lends get_by_hash's copy,
  // taken while it is lent and given back before the call returns.
  virtual StoreResult<bool> lend_by_hash(const core::types::ContentHash& hash, BraidVisitor fn,
                                         core::memory::Allowance& allowance) {
    core::memory::SubAllowance lent(allowance);  // the copy goes with this call
    auto found = get_by_hash(hash, lent);
    if (!found) return tl::unexpected(std::move(found.error()));
    if (!found->has_value()) return false;
    fn(**found);
    return true;
  }
  // Every stored braid with this content hash.
  virtual StoreResult<std::vector<core::braid::Braid>> get_all_by_hash(const core::types::ContentHash& hash,
                                                                        core::memory::Allowance& allowance) = 0;
  // Removes the braid and all that is kept about it; answers whether a braid
  // was removed.
  virtual StoreResult<bool> remove(const core::types::BraidId& id, core::memory::Allowance& allowance) = 0;
  virtual StoreResult<bool> exists(const core::types::BraidId& id) = 0;

  // The conditional changes: the test of the stored braid's access terms
  // (read for the condition's reader) and the change are one step of the
  // store, so no put or remove of the same identifier comes between them.
  // A stored record that does not read as a braid at all is tested by
  // nobody and left as it is: the call answers the error get would. One
  // that is only too large for the caller's allowance to decode is tested
  // and changed all the same.
  //
  // Removes the braid stored under `id` when `may_remove` accepts its
  // terms, with all that is kept about it; answers whether a braid was
  // removed (false when none is stored or the condition refuses it).
  virtual StoreResult<bool> remove_if(const core::types::BraidId& id, const BraidCondition& may_remove,
                                      core::memory::Allowance& allowance) = 0;
  // Stores the braid as put does, unless a braid is stored under its
  // identifier and `may_replace` refuses its terms: then nothing changes
  // and the answer is those terms. None when the braid went on to put. A
  // store that never replaces refuses a duplicate as its put does, without
  // asking `may_replace`, since nothing stored would be replaced.
  virtual StoreResult<std::optional<AccessTerms>> put_if_replaceable(const core::braid::Braid& braid,
                                                                     const BraidCondition& may_replace,
                                                                     core::memory::Allowance& allowance) = 0;
  // The matches of the filter, sorted stably by the order, then paged.
  virtual StoreResult<QueryResult> query(const QueryFilter& filter, QueryOrder order,
                                         core::memory::Allowance& allowance) = 0;
  // The number of matches; limit and offset play no part.
  virtual StoreResult<std::uint64_t> count(const QueryFilter& filter) = 0;
  // How many braids are stored, found without visiting them, so that asking
  // costs nothing in proportion to the store (what health probes report).
  // Unlike count, a record the store cannot read back is counted too.
  virtual StoreResult<std::uint64_t> stored_count() { return count({}); }
  // Braids attributed to the agent.
  virtual StoreResult<std::vector<core::braid::Braid>> by_agent(const core::agents::Did& agent,
                                                                 core::memory::Allowance& allowance) = 0;
  // Braids derived from content with this hash.
  virtual StoreResult<std::vector<core::braid::Braid>> derived_from(const core::types::ContentHash& hash,
                                                                     core::memory::Allowance& allowance) = 0;
  // Stores the activity (what is stored is the store's: nothing of it stays
  // taken).
  virtual StoreResult<void> put_activity(const core::activities::Activity& activity) = 0;
  virtual StoreResult<std::optional<core::activities::Activity>> get_activity(std::string_view id,
                                                                              core::memory::Allowance& allowance) = 0;
  // Activities that used the braid (referred to it by identifier).
  virtual StoreResult<std::vector<core::activities::Activity>> activities_for_braid(
      const core::types::BraidId& braid_id, core::memory::Allowance& allowance) = 0;
};

}  // namespace corvane::store

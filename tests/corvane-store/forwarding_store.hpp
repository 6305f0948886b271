/*
 * Overrides BraidStore calls one by one with a plain pass-through to a single member store, which
 * holds all the state. Arguments, the caller's Allowance and the result or error go through
 * unchanged. Control runs one way: once a call has entered the member store, it does not come back
 * to an override in the deriving store, so a test must override each entry point it wants to
 * affect.
 */
#pragma once

// A store that hands every call to an in-memory store. A test store derives
// from it and overrides only the calls it changes. The calls with a default
// in BraidStore (lend_by_hash, stored_count) keep that default, so they go
// through the deriving store's get_by_hash and count.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "corvane-store/braid_store.hpp"
#include "corvane-store/memory_store.hpp"

namespace corvane::store::testing {

struct ForwardingStore : BraidStore {
  // Public and held by value, so a test can fill or inspect it directly, past the deriving store's
  // overrides.
  MemoryStore inner;

  using Braid = core::braid::Braid;
  using Allowance = core::memory::Allowance;

  StoreResult<void> put(const Braid& b, Allowance& a) override { return inner.put(b, a); }
  [[nodiscard]] std::size_t index_key_room(const Braid& b) const override { return inner.index_key_room(b); }
  StoreResult<std::optional<Braid>> get(const core::types::BraidId& id, Allowance& a) override {
    return inner.get(id, a);
  }
  // An override here also changes lend_by_hash, but not get_all_by_hash, which asks the inner
  // store itself.
  StoreResult<std::optional<Braid>> get_by_hash(const core::types::ContentHash& h, Allowance& a) override {
    return inner.get_by_hash(h, a);
  }
  StoreResult<std::vector<Braid>> get_all_by_hash(const core::types::ContentHash& h, Allowance& a) override {
    return inner.get_all_by_hash(h, a);
  }
  StoreResult<bool> remove(const core::types::BraidId& id, Allowance& a) override { return inner.remove(id, a); }
  StoreResult<bool> exists(const core::types::BraidId& id) override { return inner.exists(id); }
  // The condition is judged inside the inner store, so overriding get or remove has no effect on
  // this call.
  StoreResult<bool> remove_if(const core::types::BraidId& id, const BraidCondition& may_remove, Allowance& a) override {
    return inner.remove_if(id, may_remove, a);
  }
  // A second way in for braids: a store that makes only put fail still stores through this one. An
  // empty optional means the braid was stored; terms mean it was refused.
  StoreResult<std::optional<AccessTerms>> put_if_replaceable(const Braid& b, const BraidCondition& may_replace,
                                                             Allowance& a) override {
    return inner.put_if_replaceable(b, may_replace, a);
  }
  StoreResult<QueryResult> query(const QueryFilter& f, QueryOrder o, Allowance& a) override {
    return inner.query(f, o, a);
  }
  // Independent of query: a store that hides braids in query alone still counts them here.
  StoreResult<std::uint64_t> count(const QueryFilter& f) override { return inner.count(f); }
  StoreResult<std::vector<Braid>> by_agent(const core::agents::Did& agent, Allowance& a) override {
    return inner.by_agent(agent, a);
  }
  StoreResult<std::vector<Braid>> derived_from(const core::types::ContentHash& h, Allowance& a) override {
    return inner.derived_from(h, a);
  }
  StoreResult<void> put_activity(const core::activities::Activity& a) override { return inner.put_activity(a); }
  StoreResult<std::optional<core::activities::Activity>> get_activity(std::string_view id, Allowance& a) override {
    return inner.get_activity(id, a);
  }
  StoreResult<std::vector<core::activities::Activity>> activities_for_braid(const core::types::BraidId& id,
                                                                            Allowance& a) override {
    return inner.activities_for_braid(id, a);
  }
};

}  // namespace corvane::store::testing

#pragma once

#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <tsl/ordered_map.h>

#include "corvane-store/braid_store.hpp"

namespace corvane::store {

// The braid store that keeps everything in process memory: an
// insertion-ordered braid map and five secondary indexes.
//
// Thread safety. Each map has its own reader–writer lock, taken and released
// inside one operation. Lock order: the braid map's lock may be held while
// taking index locks one at a time; an index lock is never held while taking
// the braid map's lock or another index lock.
//
// Invariants:
//   1. put, remove and clear change the braid map and the indexes under one
//      hold of the braid map's write lock, so a reader sees a braid either
//      with all its index entries or not at all.
//   2. Every identifier in an index names a stored braid that contributes
//      that key.
//   3. Iteration of the braid map follows first insertion; removal keeps the
//      order of the rest, and a braid stored again goes to the end.
class MemoryStore final : public BraidStore {
 public:
  MemoryStore() = default;

  [[nodiscard]] std::size_t len() const;
  [[nodiscard]] bool is_empty() const { return len() == 0; }
  void clear();

  StoreResult<void> put(const core::braid::Braid& braid) override;
  StoreResult<std::optional<core::braid::Braid>> get(const core::types::BraidId& id) override;
  StoreResult<std::optional<core::braid::Braid>> get_by_hash(const core::types::ContentHash& hash) override;
  StoreResult<std::vector<core::braid::Braid>> get_all_by_hash(const core::types::ContentHash& hash) override;
  StoreResult<bool> remove(const core::types::BraidId& id) override;
  StoreResult<bool> exists(const core::types::BraidId& id) override;
  StoreResult<QueryResult> query(const QueryFilter& filter, QueryOrder order) override;
  StoreResult<std::uint64_t> count(const QueryFilter& filter) override;
  StoreResult<std::vector<core::braid::Braid>> by_agent(const core::agents::Did& agent) override;
  StoreResult<std::vector<core::braid::Braid>> derived_from(const core::types::ContentHash& hash) override;
  StoreResult<void> put_activity(const core::activities::Activity& activity) override;
  StoreResult<std::optional<core::activities::Activity>> get_activity(std::string_view id) override;
  StoreResult<std::vector<core::activities::Activity>> activities_for_braid(
      const core::types::BraidId& braid_id) override;

 private:
  using IdSet = std::unordered_set<core::types::BraidId>;

  // One secondary index: key text to the identifiers of the braids that
  // carry it. A key whose set becomes empty is dropped.
  struct Index {
    mutable std::shared_mutex mutex;
    std::unordered_map<std::string, IdSet> map;  // guarded by mutex

    void add(const std::string& key, const core::types::BraidId& id);
    void remove(const std::string& key, const core::types::BraidId& id);
    [[nodiscard]] IdSet get(const std::string& key) const;
    [[nodiscard]] std::optional<core::types::BraidId> any(const std::string& key) const;
    void clear();
  };

  // The five indexes, visited in this order by add, remove and clear.
  struct Indexes {
    Index hash;        // data_hash
    Index agent;       // was_attributed_to
    Index derivation;  // hashes named by was_derived_from
    Index tag;         // metadata tags
    Index mime;        // mime_type

    void add(const core::braid::Braid& b);
    void remove(const core::braid::Braid& b);
    void clear();
  };

  using BraidMap = tsl::ordered_map<core::types::BraidId, core::braid::Braid>;

  // REQUIRES: braid_mutex_ held (shared or exclusive).
  [[nodiscard]] std::vector<core::braid::Braid> copy_ids(const IdSet& ids) const;
  // The matches of a filter in insertion order; the pointers are valid while
  // the lock is held.
  // REQUIRES: braid_mutex_ held (shared or exclusive).
  [[nodiscard]] std::vector<const core::braid::Braid*> matching(const QueryFilter& filter) const;

  mutable std::shared_mutex braid_mutex_;
  BraidMap braid_map_;  // guarded by braid_mutex_
  Indexes indexes_;     // each index guarded by its own mutex

  mutable std::shared_mutex activity_mutex_;
  tsl::ordered_map<std::string, core::activities::Activity> activity_map_;  // guarded by activity_mutex_
  mutable std::shared_mutex links_mutex_;
  std::unordered_map<std::string, std::unordered_set<std::string>> activity_links_;  // guarded by links_mutex_
};

}  // namespace corvane::store

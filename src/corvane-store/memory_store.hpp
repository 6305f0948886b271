#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <boost/container/small_vector.hpp>
#include <tsl/ordered_map.h>

#include "corvane-store/braid_store.hpp"
#include "corvane-store/text_table.hpp"

namespace corvane::store {

// The braid store that keeps everything in process memory: a braid map kept
// in insertion order and five secondary indexes.
//
// Layout. Each stored braid lives in its own entry, found by identifier
// through an open-addressed table; entries never move. Entries are chained in insertion order
// and numbered by a sequence that only grows, so "insertion order" is
// "sequence order". An index maps a key to the entries carrying it, in no
// particular order; readers that need insertion order sort by sequence.
//
// Thread safety. Each map has its own reader–writer lock, taken and released
// inside one operation. Lock order: the braid map's lock may be held while
// taking index locks one at a time; an index lock is never held while taking
// the braid map's lock or another index lock. Readers that go through an
// index hold the braid map's read lock first, so the entries an index names
// stay alive while they are read.
//
// Invariants:
//   1. put, remove, their conditional forms and clear change the braid map and the indexes under one
//      hold of the braid map's write lock, so a reader sees a braid either
//      with all its index entries or not at all.
//   2. Every entry an index lists is stored and contributes that key; a key
//      with no entries left is dropped.
//   3. The chain visits every entry once, in increasing sequence; removal
//      keeps the order of the rest, and a braid stored again goes to the end.
class MemoryStore final : public BraidStore {
 public:
  MemoryStore();
  ~MemoryStore() override;
  MemoryStore(const MemoryStore&) = delete;
  MemoryStore& operator=(const MemoryStore&) = delete;

  [[nodiscard]] std::size_t len() const;
  [[nodiscard]] bool is_empty() const { return len() == 0; }
  // What the store keeps on the heap, as the allocator counts it: each
  // stored braid with its entry, the tables of the braid map and the
  // indexes, their postings, the activities and their links. A text shared
  // by several of them (a braid's identifier and its index key, a text two
  // braids were made from) counts once between them, less the part of it
  // held outside the store. It walks the store under its locks, allocating
  // nothing: a report, not for a path that serves requests.
  [[nodiscard]] std::size_t kept_bytes() const;
  void clear();

  // The writes and removals hold nothing beyond what they store or free, so
  // they take nothing. The reads that copy braids or activities take, before
  // each copy, what it allocates: its storage in the answer and what its
  // members hold besides the texts it shares with the stored value
  // (core::braid::Texts::Shared); a listing through an index also takes its
  // list of entries while it holds it. A scan copies only what it answers:
  // a query keeps the keys of the matches up to the end of its page and
  // copies the page alone, a count copies nothing, so a braid a read leaves
  // out costs it nothing. lend_by_hash lends the stored braid itself and
  // takes nothing.
  StoreResult<void> put(const core::braid::Braid& braid, core::memory::Allowance& allowance) override;
  StoreResult<std::optional<core::braid::Braid>> get(const core::types::BraidId& id,
                                                     core::memory::Allowance& allowance) override;
  StoreResult<std::optional<core::braid::Braid>> get_by_hash(const core::types::ContentHash& hash,
                                                             core::memory::Allowance& allowance) override;
  StoreResult<bool> lend_by_hash(const core::types::ContentHash& hash, BraidVisitor fn,
                                 core::memory::Allowance& allowance) override;
  StoreResult<std::vector<core::braid::Braid>> get_all_by_hash(const core::types::ContentHash& hash,
                                                                core::memory::Allowance& allowance) override;
  StoreResult<bool> remove(const core::types::BraidId& id, core::memory::Allowance& allowance) override;
  StoreResult<bool> exists(const core::types::BraidId& id) override;
  // The condition is asked under the braid map's write lock, which the
  // removal then goes on holding; the terms are the stored braid's own.
  StoreResult<bool> remove_if(const core::types::BraidId& id, const BraidCondition& may_remove,
                              core::memory::Allowance& allowance) override;
  // This store never replaces: a duplicate is refused as AlreadyExists, as
  // put refuses it, and the condition is never asked.
  StoreResult<std::optional<AccessTerms>> put_if_replaceable(const core::braid::Braid& braid,
                                                             const BraidCondition& may_replace,
                                                             core::memory::Allowance& allowance) override;
  // The selection of the page's candidates takes its slots too.
  StoreResult<QueryResult> query(const QueryFilter& filter, QueryOrder order,
                                 core::memory::Allowance& allowance) override;
  StoreResult<std::uint64_t> count(const QueryFilter& filter) override;
  StoreResult<std::uint64_t> stored_count() override { return len(); }
  StoreResult<std::vector<core::braid::Braid>> by_agent(const core::agents::Did& agent,
                                                         core::memory::Allowance& allowance) override;
  StoreResult<std::vector<core::braid::Braid>> derived_from(const core::types::ContentHash& hash,
                                                             core::memory::Allowance& allowance) override;
  StoreResult<void> put_activity(const core::activities::Activity& activity) override;
  StoreResult<std::optional<core::activities::Activity>> get_activity(std::string_view id,
                                                                      core::memory::Allowance& allowance) override;
  StoreResult<std::vector<core::activities::Activity>> activities_for_braid(
      const core::types::BraidId& braid_id, core::memory::Allowance& allowance) override;

  // The writes and removals again, for a caller whose thread must not wait
  // (one that serves many connections): each is done only if the locks it
  // takes are free at once. When another holds one (a reader or a writer)
  // the answer is none, and nothing was done or taken; otherwise it is what
  // the waiting form answers. A write may otherwise wait long: the braid
  // map's lock lets readers in ahead of a waiting writer, so a stream of
  // queries keeps it from a writer for as long as it lasts.
  template <class T>
  using IfFree = std::optional<StoreResult<T>>;
  IfFree<void> try_put(const core::braid::Braid& braid, core::memory::Allowance& allowance);
  IfFree<std::optional<AccessTerms>> try_put_if_replaceable(const core::braid::Braid& braid,
                                                             const BraidCondition& may_replace,
                                                             core::memory::Allowance& allowance);
  IfFree<bool> try_remove(const core::types::BraidId& id, core::memory::Allowance& allowance);
  IfFree<bool> try_remove_if(const core::types::BraidId& id, const BraidCondition& may_remove,
                             core::memory::Allowance& allowance);
  IfFree<void> try_put_activity(const core::activities::Activity& activity);

 private:
  // Whether a write waits for the locks it takes, or is done only if they
  // are free.
  enum class Wait : bool { No, Yes };
  using WriteLock = std::unique_lock<std::shared_mutex>;
  // The lock held exclusively, or (Wait::No) not held when another holds it.
  [[nodiscard]] static WriteLock write_lock(std::shared_mutex& mutex, Wait wait);
  // The writes both forms share: none only when `wait` is Wait::No and a
  // lock was held.
  IfFree<void> put_with(Wait wait, const core::braid::Braid& braid);
  IfFree<bool> remove_with(Wait wait, const core::types::BraidId& id);
  IfFree<bool> remove_if_with(Wait wait, const core::types::BraidId& id, const BraidCondition& may_remove);
  IfFree<void> put_activity_with(Wait wait, const core::activities::Activity& activity);

  // A stored braid. `pos` holds, for each key the braid contributes (in the
  // order of for_each_key in the source), the braid's position in that key's
  // list, so removal takes constant time even when one key (a common MIME
  // type) names most of the store.
  // The bookkeeping comes first, so that walking and ordering entries reads
  // the lines the braid's copy starts with.
  struct Entry {
    explicit Entry(const core::braid::Braid& b) : braid(b) {}
    std::uint64_t seq = 0;  // insertion sequence
    Entry* prev = nullptr;  // insertion order
    Entry* next = nullptr;
    boost::container::small_vector<std::uint32_t, 4> pos;
    core::braid::Braid braid;
  };

  // The entries that carry one key of an index; most keys (content hashes)
  // name a single braid, kept inline.
  struct Posting {
    explicit Posting(core::types::SharedText k) : key(std::move(k)) {}
    core::types::SharedText key;
    boost::container::small_vector<Entry*, 1> entries;
  };
  static std::string_view key_of(const Posting& p) noexcept { return p.key.view(); }

  // One secondary index: key text to the entries that carry it, in no
  // particular order. Keys share their text with the braids.
  class Index {
   public:
    explicit Index(int which) : which_(which) {}
    ~Index();
    Index(const Index&) = delete;
    Index& operator=(const Index&) = delete;
    // Lists the entry under the key; answers its position in the key's list.
    // REQUIRES: braid_mutex_ held exclusively (for this and remove).
    std::uint32_t add(const core::types::SharedText& key, Entry* e);
    // Takes the entry at `pos` out of the key's list; the last entry of the
    // list moves into its place and learns its new position.
    void remove(std::string_view key, std::uint32_t pos);
    void clear();
    // The heap bytes of the table and its postings (the keys are the
    // braids' texts).
    [[nodiscard]] std::size_t kept_bytes() const;
    // REQUIRES: braid_mutex_ held exclusively (no index changes meanwhile).
    void prefetch(std::string_view key) const noexcept { map_.prefetch(key); }
    // Calls fn(entry) for each entry under the key.
    // REQUIRES: braid_mutex_ held (shared or exclusive).
    template <class Fn>
    void for_each(std::string_view key, Fn&& fn) const {
      std::shared_lock lock(mutex_);
      if (const Posting* p = map_.find(key)) {
        for (const Entry* e : p->entries) fn(e);
      }
    }

   private:
    void free_postings() noexcept;

    const int which_;  // this index's place in the fixed order
    mutable std::shared_mutex mutex_;
    TextTable<Posting, &MemoryStore::key_of> map_;  // guarded by mutex_; owns the postings
  };

  // The five indexes, visited in this order by add, remove and clear.
  struct Indexes {
    Index hash{0};        // data_hash
    Index agent{1};       // was_attributed_to
    Index derivation{2};  // hashes named by was_derived_from
    Index tag{3};         // metadata tags
    Index mime{4};        // mime_type

    // The five in order; a key's index number is its place here.
    [[nodiscard]] std::array<Index*, 5> all() noexcept { return {&hash, &agent, &derivation, &tag, &mime}; }
    [[nodiscard]] std::array<const Index*, 5> all() const noexcept {
      return {&hash, &agent, &derivation, &tag, &mime};
    }
    void add(Entry* e);
    void remove(Entry* e);
    void clear();
  };

  static std::string_view id_of(const Entry& e) noexcept { return e.braid.id.view(); }
  using BraidMap = TextTable<Entry, &MemoryStore::id_of>;

  // The entry get_by_hash answers with: the first the hash index lists.
  // REQUIRES: braid_mutex_ held (shared or exclusive).
  [[nodiscard]] const Entry* first_with_hash(const core::types::ContentHash& hash) const;
  // A copy of the entry's braid (none for no entry), taken for before it is
  // made; what it holds stays taken.
  [[nodiscard]] static StoreResult<std::optional<core::braid::Braid>> copy_of(const Entry* e,
                                                                              core::memory::Allowance& allowance);
  // Copies of the braids the index lists under the key, in insertion order:
  // the list of their entries is taken for while it is held, and each copy
  // before it is made; what the copies hold stays taken.
  // REQUIRES: braid_mutex_ held (shared or exclusive).
  [[nodiscard]] static StoreResult<std::vector<core::braid::Braid>> copies_of(const Index& index, std::string_view key,
                                                                              core::memory::Allowance& allowance);
  // Calls fn(entry) for each match of a filter, in no particular order,
  // keeping none, until fn answers false; the entries are valid while the
  // lock is held.
  // REQUIRES: braid_mutex_ held (shared or exclusive).
  template <class Fn>
  void for_each_match(const QueryFilter& filter, Fn&& fn) const;
  // Stores a copy of a braid whose identifier is not stored; a throw leaves
  // the store as it was.
  // REQUIRES: braid_mutex_ held exclusively.
  void insert(const core::braid::Braid& braid);
  // Takes an entry already out of the braid map out of the indexes and the
  // chain, and frees it.
  // REQUIRES: braid_mutex_ held exclusively.
  void drop(Entry* e);
  [[nodiscard]] static tl::unexpected<StoreError> already_stored(const core::braid::Braid& braid);
  // REQUIRES: braid_mutex_ held exclusively.
  void unlink(Entry* e);
  // Frees every entry. REQUIRES: braid_mutex_ held exclusively, or no other user.
  void free_entries() noexcept;

  mutable std::shared_mutex braid_mutex_;
  BraidMap braid_map_;      // guarded by braid_mutex_; owns the entries
  Entry* first_ = nullptr;  // guarded by braid_mutex_
  Entry* last_ = nullptr;   // guarded by braid_mutex_
  std::uint64_t next_seq_ = 0;  // guarded by braid_mutex_
  Indexes indexes_;         // each index guarded by its own mutex

  mutable std::shared_mutex activity_mutex_;
  tsl::ordered_map<std::string, core::activities::Activity> activity_map_;  // guarded by activity_mutex_
  mutable std::shared_mutex links_mutex_;
  std::unordered_map<std::string, std::unordered_set<std::string>> activity_links_;  // guarded by links_mutex_
};

}  // namespace corvane::store

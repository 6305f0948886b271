#include "corvane-store/memory_store.hpp"

#include <algorithm>
#include <cassert>
#include <memory>
#include <mutex>
#include <utility>

#include "corvane-core/braid/braid_footprint.hpp"
#include "corvane-core/memory/allocation.hpp"
#include "corvane-store/bounded_selection.hpp"
#include "corvane-store/filter.hpp"

namespace corvane::store {

using core::braid::Braid;
using core::types::BraidId;
using core::types::ContentHash;

// --- Keys ----------------------------------------------------------------

namespace {

using core::types::SharedText;
using KeyList = boost::container::small_vector<SharedText, 4>;

void sort_unique(KeyList& keys) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
}

// Calls fn(index number, key) for every key a braid contributes, index by
// index in the fixed order; the derivation and tag indexes get each
// distinct key once, in text order, so a braid is listed once per key. The
// sequence depends only on the braid: an entry's positions follow it.
template <class Fn>
void for_each_key(const Braid& b, Fn&& fn) {
  fn(0, static_cast<const SharedText&>(b.data_hash));
  fn(1, static_cast<const SharedText&>(b.was_attributed_to));
  KeyList keys;
  for (const auto& ref : b.was_derived_from) {
    if (auto hash = referenced_hash(ref)) keys.emplace_back(static_cast<const SharedText&>(*hash));
  }
  sort_unique(keys);
  for (const auto& key : keys) fn(2, key);
  keys.assign(b.metadata.tags.begin(), b.metadata.tags.end());
  sort_unique(keys);
  for (const auto& key : keys) fn(3, key);
  fn(4, b.mime_type);
}

// Where in the braid's key sequence the key of index `which` sits.
std::size_t key_number(const Braid& b, std::size_t keys, int which, std::string_view key) {
  if (which <= 1) return static_cast<std::size_t>(which);  // hash and agent come first
  if (which == 4) return keys - 1;                         // the MIME type comes last
  std::size_t n = 0, found = 0;
  for_each_key(b, [&](int w, const SharedText& k) {
    if (w == which && k.view() == key) found = n;
    ++n;
  });
  return found;
}

// Starts loading the parts of a stored braid that live outside its entry.
// Copying a braid bumps the count of each shared text and copies the
// context's texts; without this, each of those waits for memory in turn.
// A shared text's count sits just before its text object.
void prefetch_parts(const Braid& b) {
  auto text = [](const SharedText& t) { __builtin_prefetch(reinterpret_cast<const char*>(&t.str()) - 8, 1); };
  text(b.id);
  text(b.data_hash);
  text(b.mime_type);
  text(b.was_attributed_to);
  __builtin_prefetch(b.context.base.data());
  __builtin_prefetch(b.context.terms.data());
}

// Copies the braids into `out` with their outside parts loaded ahead, a few
// at a time: its storage taken first, then what each copy allocates before
// it is made (its shared texts are the stored braid's). False when a take
// is refused; what was taken stays with `taken`.
template <class It, class Get>
bool copy_braids(It first, It last, Get get, std::vector<Braid>& out, core::memory::Taken& taken) {
  constexpr std::ptrdiff_t kAhead = 8;
  if (!taken.take(core::memory::heap::block(static_cast<std::size_t>(last - first) * sizeof(Braid)))) return false;
  out.reserve(static_cast<std::size_t>(last - first));
  for (It ahead = first; ahead != last && ahead - first < kAhead; ++ahead) prefetch_parts(get(*ahead));
  for (It it = first; it != last; ++it) {
    if (last - it > kAhead) prefetch_parts(get(*(it + kAhead)));
    const Braid& b = get(*it);
    if (!taken.take(core::braid::footprint(b, core::braid::Texts::Shared))) return false;
    out.push_back(b);
  }
  return true;
}

// The heap storage of a small vector once it has outgrown its inline room.
template <class T, std::size_t N>
std::size_t spilled(const boost::container::small_vector<T, N>& v) noexcept {
  return v.capacity() > N ? core::memory::heap::vector_storage(v.capacity(), sizeof(T)) : 0;
}

}  // namespace

// --- Index ---------------------------------------------------------------

MemoryStore::Index::~Index() { free_postings(); }

void MemoryStore::Index::free_postings() noexcept {
  map_.for_each([](Posting* p) { delete p; });
  map_.clear();
}

std::uint32_t MemoryStore::Index::add(const SharedText& key, Entry* e) {
  std::unique_lock lock(mutex_);
  Posting* p = map_.find(key.view());
  if (p == nullptr) {
    // A new key's single entry is kept inline; the posting joins the map
    // only once it holds the entry, so a failed insert leaves nothing behind.
    auto fresh = std::make_unique<Posting>(key);
    fresh->entries.push_back(e);
    map_.insert(fresh.get());
    fresh.release();
    return 0;
  }
  p->entries.push_back(e);
  return static_cast<std::uint32_t>(p->entries.size() - 1);
}

void MemoryStore::Index::remove(std::string_view key, std::uint32_t pos) {
  std::unique_lock lock(mutex_);
  Posting* p = map_.find(key);
  assert(p != nullptr && pos < p->entries.size());
  auto& list = p->entries;
  Entry* moved = list.back();
  list[pos] = moved;
  list.pop_back();
  if (list.empty()) {
    delete map_.erase(key);
  } else if (pos < list.size()) {
    moved->pos[key_number(moved->braid, moved->pos.size(), which_, key)] = pos;
  }
}

void MemoryStore::Index::clear() {
  std::unique_lock lock(mutex_);
  free_postings();
}

std::size_t MemoryStore::Index::kept_bytes() const {
  std::shared_lock lock(mutex_);
  std::size_t n = map_.slot_bytes();
  map_.for_each([&n](const Posting* p) {
    n += core::memory::heap::block(sizeof(Posting)) + spilled(p->entries) +
         core::braid::footprint(p->key, core::braid::Texts::Apportioned);
  });
  return n;
}

// --- Indexes -------------------------------------------------------------

void MemoryStore::Indexes::add(Entry* e) {
  const auto indexes = all();
  // The keys are gathered first, so that undoing a failed add walks a list
  // it already holds.
  boost::container::small_vector<std::pair<int, SharedText>, 8> keys;
  for_each_key(e->braid, [&](int which, const SharedText& key) { keys.emplace_back(which, key); });
  e->pos.clear();
  e->pos.reserve(keys.size());
  try {
    for (const auto& [which, key] : keys) e->pos.push_back(indexes[which]->add(key, e));
  } catch (...) {
    // Every key listed so far is taken out again: the braid is in no index.
    for (std::size_t n = 0; n < e->pos.size(); ++n) indexes[keys[n].first]->remove(keys[n].second.view(), e->pos[n]);
    e->pos.clear();
    throw;
  }
}

void MemoryStore::Indexes::remove(Entry* e) {
  const auto indexes = all();
  std::size_t n = 0;
  for_each_key(e->braid, [&](int which, const SharedText& key) { indexes[which]->remove(key.view(), e->pos[n++]); });
}

void MemoryStore::Indexes::clear() {
  for (Index* index : all()) index->clear();
}

// --- MemoryStore ---------------------------------------------------------

MemoryStore::MemoryStore() = default;
MemoryStore::~MemoryStore() { free_entries(); }

void MemoryStore::free_entries() noexcept {
  for (Entry* e = first_; e != nullptr;) delete std::exchange(e, e->next);
  first_ = last_ = nullptr;
}

std::size_t MemoryStore::len() const {
  std::shared_lock lock(braid_mutex_);
  return braid_map_.size();
}

std::size_t MemoryStore::kept_bytes() const {
  using core::memory::heap::block;
  std::size_t n = 0;
  {
    std::shared_lock lock(braid_mutex_);
    n += braid_map_.slot_bytes();
    for (const Entry* e = first_; e != nullptr; e = e->next) {
      n += block(sizeof(Entry)) + spilled(e->pos) + core::braid::footprint(e->braid, core::braid::Texts::Apportioned);
    }
    for (const Index* index : indexes_.all()) n += index->kept_bytes();
  }
  std::shared_lock activities(activity_mutex_);
  std::shared_lock links(links_mutex_);
  // The activities' values sit in one container of pairs, found through an
  // array of buckets.
  using Stored = std::pair<std::string, core::activities::Activity>;
  n += core::memory::heap::vector_storage(activity_map_.bucket_count(), 2 * sizeof(std::uint32_t));
  for (const auto& [id, activity] : activity_map_) {
    n += sizeof(Stored) + core::braid::footprint(id, core::braid::Texts::Apportioned) +
         core::braid::footprint(activity, core::braid::Texts::Apportioned);
  }
  return n + core::braid::footprint(activity_links_, core::braid::Texts::Apportioned);
}

void MemoryStore::clear() {
  {
    std::unique_lock lock(braid_mutex_);
    indexes_.clear();
    braid_map_.clear();
    free_entries();
  }
  std::unique_lock activities(activity_mutex_);
  std::unique_lock links(links_mutex_);
  activity_map_.clear();
  activity_links_.clear();
}

MemoryStore::WriteLock MemoryStore::write_lock(std::shared_mutex& mutex, Wait wait) {
  return wait == Wait::Yes ? WriteLock(mutex) : WriteLock(mutex, std::try_to_lock);
}

StoreResult<void> MemoryStore::put(const Braid& braid, core::memory::Allowance&) {
  return *put_with(Wait::Yes, braid);
}
MemoryStore::IfFree<void> MemoryStore::try_put(const Braid& braid, core::memory::Allowance&) {
  return put_with(Wait::No, braid);
}

MemoryStore::IfFree<void> MemoryStore::put_with(Wait wait, const Braid& braid) {
  const WriteLock lock = write_lock(braid_mutex_, wait);
  if (!lock) return std::nullopt;
  // The identifier and the content hash are usually new keys of large
  // tables: load both slots at once.
  braid_map_.prefetch(braid.id.view());
  indexes_.hash.prefetch(braid.data_hash.view());
  if (braid_map_.find(braid.id.view()) != nullptr) return already_stored(braid);
  insert(braid);
  return StoreResult<void>();
}

// This store never replaces, so a duplicate is refused as put refuses it,
// whatever the condition would say: nothing stored is ever at stake.
StoreResult<std::optional<AccessTerms>> MemoryStore::put_if_replaceable(const Braid& braid, const BraidCondition&,
                                                                        core::memory::Allowance& allowance) {
  return put(braid, allowance).map([] { return std::optional<AccessTerms>(); });
}
MemoryStore::IfFree<std::optional<AccessTerms>> MemoryStore::try_put_if_replaceable(
    const Braid& braid, const BraidCondition&, core::memory::Allowance& allowance) {
  auto done = try_put(braid, allowance);
  if (!done) return std::nullopt;
  return done->map([] { return std::optional<AccessTerms>(); });
}

tl::unexpected<StoreError> MemoryStore::already_stored(const Braid& braid) {
  return tl::unexpected(StoreError{StoreError::Kind::AlreadyExists, braid.id.str()});
}

void MemoryStore::insert(const Braid& braid) {
  // Whatever throws (copying the braid, growing a table, an index update)
  // leaves the store as it was: the entry joins the braid map, then the
  // indexes (each undone if a later one fails), and only then the chain.
  auto owned = std::make_unique<Entry>(braid);
  Entry* e = owned.get();
  braid_map_.insert(e);
  try {
    indexes_.add(e);
  } catch (...) {
    braid_map_.erase(braid.id.view());
    throw;
  }
  owned.release();
  e->seq = next_seq_++;
  e->prev = last_;
  (last_ ? last_->next : first_) = e;
  last_ = e;
}

void MemoryStore::unlink(Entry* e) {
  (e->prev ? e->prev->next : first_) = e->next;
  (e->next ? e->next->prev : last_) = e->prev;
}

StoreResult<std::optional<Braid>> MemoryStore::copy_of(const Entry* e, core::memory::Allowance& allowance) {
  if (e == nullptr) return std::optional<Braid>();
  prefetch_parts(e->braid);
  if (!allowance.take(core::braid::footprint(e->braid, core::braid::Texts::Shared))) {
    return tl::unexpected(StoreError::budget_spent());
  }
  return std::optional<Braid>(e->braid);
}

StoreResult<std::optional<Braid>> MemoryStore::get(const BraidId& id, core::memory::Allowance& allowance) {
  std::shared_lock lock(braid_mutex_);
  return copy_of(braid_map_.find(id.view()), allowance);
}

StoreResult<std::optional<Braid>> MemoryStore::get_by_hash(const ContentHash& hash,
                                                          core::memory::Allowance& allowance) {
  std::shared_lock lock(braid_mutex_);
  return copy_of(first_with_hash(hash), allowance);
}

// The stored braid itself is lent: nothing is copied, nothing taken.
StoreResult<bool> MemoryStore::lend_by_hash(const ContentHash& hash, BraidVisitor fn, core::memory::Allowance&) {
  std::shared_lock lock(braid_mutex_);
  const Entry* found = first_with_hash(hash);
  if (!found) return false;
  prefetch_parts(found->braid);
  fn(found->braid);
  return true;
}

const MemoryStore::Entry* MemoryStore::first_with_hash(const ContentHash& hash) const {
  const Entry* found = nullptr;
  indexes_.hash.for_each(hash.view(), [&](const Entry* e) {
    if (!found) found = e;
  });
  return found;
}

StoreResult<std::vector<Braid>> MemoryStore::copies_of(const Index& index, std::string_view key,
                                                       core::memory::Allowance& allowance) {
  core::memory::Taken taken(allowance);
  // The list is counted first and made at its length; the caller's hold of
  // the braid map keeps the index unchanged between the two walks.
  std::size_t n = 0;
  index.for_each(key, [&n](const Entry*) { ++n; });
  const std::size_t list_bytes = core::memory::heap::vector_storage(n, sizeof(const Entry*));
  if (!taken.take(list_bytes)) return tl::unexpected(StoreError::budget_spent());
  std::vector<const Entry*> entries;
  entries.reserve(n);
  index.for_each(key, [&](const Entry* e) {
    if (entries.size() < n) entries.push_back(e);
  });
  std::sort(entries.begin(), entries.end(), [](const Entry* a, const Entry* b) { return a->seq < b->seq; });
  std::vector<Braid> out;
  if (!copy_braids(entries.begin(), entries.end(), [](const Entry* e) -> const Braid& { return e->braid; }, out,
                   taken)) {
    return tl::unexpected(StoreError::budget_spent());
  }
  // The list goes with this call; the copies stay taken.
  entries = {};
  taken.give_back(list_bytes);
  taken.keep();
  return out;
}

StoreResult<std::vector<Braid>> MemoryStore::get_all_by_hash(const ContentHash& hash,
                                                             core::memory::Allowance& allowance) {
  std::shared_lock lock(braid_mutex_);
  return copies_of(indexes_.hash, hash.view(), allowance);
}

StoreResult<bool> MemoryStore::remove(const BraidId& id, core::memory::Allowance&) {
  return *remove_with(Wait::Yes, id);
}
MemoryStore::IfFree<bool> MemoryStore::try_remove(const BraidId& id, core::memory::Allowance&) {
  return remove_with(Wait::No, id);
}

MemoryStore::IfFree<bool> MemoryStore::remove_with(Wait wait, const BraidId& id) {
  const WriteLock lock = write_lock(braid_mutex_, wait);
  if (!lock) return std::nullopt;
  Entry* e = braid_map_.erase(id.view());
  if (e == nullptr) return false;
  drop(e);
  return true;
}

StoreResult<bool> MemoryStore::remove_if(const BraidId& id, const BraidCondition& may_remove,
                                         core::memory::Allowance&) {
  return *remove_if_with(Wait::Yes, id, may_remove);
}
MemoryStore::IfFree<bool> MemoryStore::try_remove_if(const BraidId& id, const BraidCondition& may_remove,
                                                     core::memory::Allowance&) {
  return remove_if_with(Wait::No, id, may_remove);
}

MemoryStore::IfFree<bool> MemoryStore::remove_if_with(Wait wait, const BraidId& id, const BraidCondition& may_remove) {
  const WriteLock lock = write_lock(braid_mutex_, wait);
  if (!lock) return std::nullopt;
  // The condition is asked before anything changes, so one that throws
  // leaves the store as it was.
  const Entry* stored = braid_map_.find(id.view());
  if (stored == nullptr || !may_remove.accepts(access_terms(stored->braid, may_remove.reader_or_null()))) return false;
  drop(braid_map_.erase(id.view()));
  return true;
}

void MemoryStore::drop(Entry* e) {
  indexes_.remove(e);
  unlink(e);
  delete e;
}

StoreResult<bool> MemoryStore::exists(const BraidId& id) {
  std::shared_lock lock(braid_mutex_);
  return braid_map_.find(id.view()) != nullptr;
}

template <class Fn>
void MemoryStore::for_each_match(const QueryFilter& filter, Fn&& fn) const {
  // A filter on the agent or the content hash only needs the braids that
  // index lists; everything else walks the store.
  if (filter.attributed_to || filter.data_hash) {
    const Index& index = filter.attributed_to ? indexes_.agent : indexes_.hash;
    // The index key already holds for every candidate; test the rest.
    QueryFilter rest = filter;
    if (filter.attributed_to) {
      rest.attributed_to.reset();
    } else {
      rest.data_hash.reset();
    }
    bool going = true;
    index.for_each(filter.attributed_to ? filter.attributed_to->view() : filter.data_hash->view(),
                   [&](const Entry* e) {
                     if (going && matches(e->braid, rest, MimeRule::Prefix)) going = fn(e);
                   });
    return;
  }
  for (const Entry* e = first_; e != nullptr; e = e->next) {
    if (matches(e->braid, filter, MimeRule::Prefix) && !fn(e)) return;
  }
}

StoreResult<QueryResult> MemoryStore::query(const QueryFilter& filter, QueryOrder order,
                                            core::memory::Allowance& allowance) {
  core::memory::Taken taken(allowance);
  std::shared_lock lock(braid_mutex_);
  // Ordering on (key, insertion sequence) gives the stable order whatever
  // order the matches come in; only the matches up to the end of the page
  // are kept while they come.
  struct Keyed {
    std::uint64_t key;
    std::uint64_t seq;
    const Entry* entry;
  };
  auto before = [order](const Keyed& a, const Keyed& b) {
    if (a.key != b.key) return key_before(a.key, b.key, order);
    return a.seq < b.seq;
  };
  BoundedSelection<Keyed, decltype(before)> selection(page_reach(filter), before, taken);
  bool kept_all = true;
  for_each_match(filter, [&](const Entry* e) { return kept_all = selection.offer({sort_key(e->braid, order), e->seq, e}); });
  if (!kept_all) return tl::unexpected(StoreError::budget_spent());
  const std::uint64_t total = selection.offered();
  const Page page = page_of(total, filter);
  std::optional<std::vector<Keyed>> leading = std::move(selection).take(page.begin, page.end);
  if (!leading) return tl::unexpected(StoreError::budget_spent());

  QueryResult result;
  result.total_count = total;
  result.has_more = page.has_more;
  if (!copy_braids(leading->begin(), leading->end(), [](const Keyed& k) -> const Braid& { return k.entry->braid; },
                   result.braids, taken)) {
    return tl::unexpected(StoreError::budget_spent());
  }
  taken.give_back(core::memory::storage_bytes(*leading));  // freed on return; the braids stay taken
  taken.keep();
  return result;
}

StoreResult<std::uint64_t> MemoryStore::count(const QueryFilter& filter) {
  std::shared_lock lock(braid_mutex_);
  std::uint64_t n = 0;
  for_each_match(filter, [&n](const Entry*) {
    ++n;
    return true;
  });
  return n;
}

StoreResult<std::vector<Braid>> MemoryStore::by_agent(const core::agents::Did& agent,
                                                      core::memory::Allowance& allowance) {
  std::shared_lock lock(braid_mutex_);
  return copies_of(indexes_.agent, agent.view(), allowance);
}

StoreResult<std::vector<Braid>> MemoryStore::derived_from(const ContentHash& hash, core::memory::Allowance& allowance) {
  std::shared_lock lock(braid_mutex_);
  return copies_of(indexes_.derivation, hash.view(), allowance);
}

namespace {

// The identifiers of the braids an activity used by identifier.
std::vector<std::string> used_braids(const core::activities::Activity& activity) {
  std::vector<std::string> ids;
  for (const auto& used : activity.used) {
    if (const auto* by_id = used.entity.get_if<core::entities::EntityReference::ById>()) {
      ids.push_back(by_id->braid_id.str());
    }
  }
  return ids;
}

}  // namespace

StoreResult<void> MemoryStore::put_activity(const core::activities::Activity& activity) {
  return *put_activity_with(Wait::Yes, activity);
}
MemoryStore::IfFree<void> MemoryStore::try_put_activity(const core::activities::Activity& activity) {
  return put_activity_with(Wait::No, activity);
}

MemoryStore::IfFree<void> MemoryStore::put_activity_with(Wait wait, const core::activities::Activity& activity) {
  const std::string id = activity.id.str();
  std::vector<std::string> now_used = used_braids(activity);
  // Both locks are held at once (activities first), so the links always
  // describe the stored activities. An activity stored again under the same
  // identifier replaces the old one, and so do its links: a braid the old
  // one used and the new one does not is no longer linked to it.
  const WriteLock activities = write_lock(activity_mutex_, wait);
  if (!activities) return std::nullopt;
  const WriteLock links = write_lock(links_mutex_, wait);
  if (!links) return std::nullopt;
  std::vector<std::string> was_used;
  if (auto old = activity_map_.find(id); old != activity_map_.end()) was_used = used_braids(old->second);
  activity_map_.insert_or_assign(id, activity);
  for (const auto& braid : was_used) {
    auto it = activity_links_.find(braid);
    if (it == activity_links_.end()) continue;
    it->second.erase(id);
    if (it->second.empty()) activity_links_.erase(it);
  }
  for (const auto& braid : now_used) activity_links_[braid].insert(id);
  return StoreResult<void>();
}

StoreResult<std::optional<core::activities::Activity>> MemoryStore::get_activity(std::string_view id,
                                                                                core::memory::Allowance& allowance) {
  std::shared_lock lock(activity_mutex_);
  auto it = activity_map_.find(std::string(id));
  if (it == activity_map_.end()) return std::optional<core::activities::Activity>();
  if (!allowance.take(core::braid::footprint(it->second, core::braid::Texts::Shared))) {
    return tl::unexpected(StoreError::budget_spent());
  }
  return std::optional<core::activities::Activity>(it->second);
}

StoreResult<std::vector<core::activities::Activity>> MemoryStore::activities_for_braid(
    const BraidId& braid_id, core::memory::Allowance& allowance) {
  // The same lock order as put_activity: the links read match the activities.
  std::shared_lock activities(activity_mutex_);
  std::shared_lock links(links_mutex_);
  std::vector<core::activities::Activity> out;
  auto it = activity_links_.find(braid_id.str());
  if (it == activity_links_.end()) return out;
  // The answer's storage, then each copy, taken before it is made.
  core::memory::Taken taken(allowance);
  if (!taken.take(core::memory::heap::vector_storage(it->second.size(), sizeof(core::activities::Activity)))) {
    return tl::unexpected(StoreError::budget_spent());
  }
  out.reserve(it->second.size());
  for (const auto& id : it->second) {
    auto found = activity_map_.find(id);
    if (found == activity_map_.end()) continue;
    if (!taken.take(core::braid::footprint(found->second, core::braid::Texts::Shared))) {
      return tl::unexpected(StoreError::budget_spent());
    }
    out.push_back(found->second);
  }
  taken.keep();
  return out;
}

}  // namespace corvane::store

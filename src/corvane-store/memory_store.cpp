#include "corvane-store/memory_store.hpp"

#include <algorithm>
#include <mutex>

#include "corvane-store/filter.hpp"

namespace corvane::store {

using core::braid::Braid;
using core::types::BraidId;
using core::types::ContentHash;

// --- Index ---------------------------------------------------------------

void MemoryStore::Index::add(const std::string& key, const BraidId& id) {
  std::unique_lock lock(mutex);
  map[key].insert(id);
}

void MemoryStore::Index::remove(const std::string& key, const BraidId& id) {
  std::unique_lock lock(mutex);
  auto it = map.find(key);
  if (it == map.end()) return;
  it->second.erase(id);
  if (it->second.empty()) map.erase(it);
}

MemoryStore::IdSet MemoryStore::Index::get(const std::string& key) const {
  std::shared_lock lock(mutex);
  auto it = map.find(key);
  return it == map.end() ? IdSet{} : it->second;
}

std::optional<BraidId> MemoryStore::Index::any(const std::string& key) const {
  std::shared_lock lock(mutex);
  auto it = map.find(key);
  if (it == map.end() || it->second.empty()) return std::nullopt;
  return *it->second.begin();
}

void MemoryStore::Index::clear() {
  std::unique_lock lock(mutex);
  map.clear();
}

// --- Indexes -------------------------------------------------------------

namespace {

// Calls fn(index-name, key) for every key a braid contributes, index by
// index in the fixed order.
template <class Fn>
void for_each_key(const Braid& b, Fn&& fn) {
  fn(0, b.data_hash.str());
  fn(1, b.was_attributed_to.str());
  for (const auto& ref : b.was_derived_from) {
    if (auto hash = referenced_hash(ref)) fn(2, hash->str());
  }
  for (const auto& tag : b.metadata.tags) fn(3, tag.str());
  fn(4, b.mime_type.str());
}

}  // namespace

void MemoryStore::Indexes::add(const Braid& b) {
  Index* all[] = {&hash, &agent, &derivation, &tag, &mime};
  for_each_key(b, [&](int which, const std::string& key) { all[which]->add(key, b.id); });
}

void MemoryStore::Indexes::remove(const Braid& b) {
  Index* all[] = {&hash, &agent, &derivation, &tag, &mime};
  for_each_key(b, [&](int which, const std::string& key) { all[which]->remove(key, b.id); });
}

void MemoryStore::Indexes::clear() {
  for (Index* index : {&hash, &agent, &derivation, &tag, &mime}) index->clear();
}

// --- MemoryStore ---------------------------------------------------------

std::size_t MemoryStore::len() const {
  std::shared_lock lock(braid_mutex_);
  return braid_map_.size();
}

void MemoryStore::clear() {
  {
    std::unique_lock lock(braid_mutex_);
    braid_map_.clear();
    indexes_.clear();
  }
  {
    std::unique_lock lock(activity_mutex_);
    activity_map_.clear();
  }
  std::unique_lock lock(links_mutex_);
  activity_links_.clear();
}

StoreResult<void> MemoryStore::put(const Braid& braid) {
  std::unique_lock lock(braid_mutex_);
  if (braid_map_.contains(braid.id)) {
    return tl::unexpected(StoreError{StoreError::Kind::AlreadyExists, braid.id.str()});
  }
  indexes_.add(braid);
  braid_map_.emplace(braid.id, braid);
  return {};
}

StoreResult<std::optional<Braid>> MemoryStore::get(const BraidId& id) {
  std::shared_lock lock(braid_mutex_);
  auto it = braid_map_.find(id);
  if (it == braid_map_.end()) return std::optional<Braid>();
  return std::optional<Braid>(it->second);
}

StoreResult<std::optional<Braid>> MemoryStore::get_by_hash(const ContentHash& hash) {
  // The index lock is released before the braid map's lock is taken.
  const std::optional<BraidId> id = indexes_.hash.any(hash.str());
  if (!id) return std::optional<Braid>();
  return get(*id);
}

std::vector<Braid> MemoryStore::copy_ids(const IdSet& ids) const {
  std::vector<Braid> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    auto it = braid_map_.find(id);
    if (it != braid_map_.end()) out.push_back(it->second);
  }
  return out;
}

StoreResult<std::vector<Braid>> MemoryStore::get_all_by_hash(const ContentHash& hash) {
  const IdSet ids = indexes_.hash.get(hash.str());
  std::shared_lock lock(braid_mutex_);
  return copy_ids(ids);
}

StoreResult<bool> MemoryStore::remove(const BraidId& id) {
  std::unique_lock lock(braid_mutex_);
  auto it = braid_map_.find(id);
  if (it == braid_map_.end()) return false;
  const Braid removed = std::move(it.value());
  braid_map_.erase(it);  // keeps the order of the others
  indexes_.remove(removed);
  return true;
}

StoreResult<bool> MemoryStore::exists(const BraidId& id) {
  std::shared_lock lock(braid_mutex_);
  return braid_map_.contains(id);
}

std::vector<const Braid*> MemoryStore::matching(const QueryFilter& filter) const {
  std::vector<const Braid*> hits;
  // A filter on the agent or the content hash only needs the braids that
  // index names; their insertion positions restore the map's order.
  std::optional<IdSet> ids;
  if (filter.attributed_to) {
    ids = indexes_.agent.get(filter.attributed_to->str());
  } else if (filter.data_hash) {
    ids = indexes_.hash.get(filter.data_hash->str());
  }
  if (ids) {
    std::vector<std::pair<std::size_t, const Braid*>> found;
    found.reserve(ids->size());
    for (const auto& id : *ids) {
      auto it = braid_map_.find(id);
      if (it != braid_map_.end() && matches(it->second, filter, MimeRule::Prefix)) {
        found.emplace_back(static_cast<std::size_t>(it - braid_map_.begin()), &it->second);
      }
    }
    std::sort(found.begin(), found.end());
    hits.reserve(found.size());
    for (const auto& [pos, braid] : found) hits.push_back(braid);
    return hits;
  }
  for (const auto& [id, braid] : braid_map_) {
    if (matches(braid, filter, MimeRule::Prefix)) hits.push_back(&braid);
  }
  return hits;
}

StoreResult<QueryResult> MemoryStore::query(const QueryFilter& filter, QueryOrder order) {
  std::shared_lock lock(braid_mutex_);
  std::vector<const Braid*> hits = matching(filter);
  sort(hits, order);
  const Page page = page_of(hits.size(), filter);
  QueryResult result;
  result.total_count = hits.size();
  result.has_more = page.has_more;
  result.braids.reserve(page.end - page.begin);
  for (std::size_t i = page.begin; i < page.end; ++i) result.braids.push_back(*hits[i]);
  return result;
}

StoreResult<std::uint64_t> MemoryStore::count(const QueryFilter& filter) {
  std::shared_lock lock(braid_mutex_);
  return matching(filter).size();
}

StoreResult<std::vector<Braid>> MemoryStore::by_agent(const core::agents::Did& agent) {
  const IdSet ids = indexes_.agent.get(agent.str());
  std::shared_lock lock(braid_mutex_);
  return copy_ids(ids);
}

StoreResult<std::vector<Braid>> MemoryStore::derived_from(const ContentHash& hash) {
  const IdSet ids = indexes_.derivation.get(hash.str());
  std::shared_lock lock(braid_mutex_);
  return copy_ids(ids);
}

StoreResult<void> MemoryStore::put_activity(const core::activities::Activity& activity) {
  const std::string id = activity.id.str();
  {
    std::unique_lock lock(activity_mutex_);
    activity_map_.insert_or_assign(id, activity);
  }
  // Link the activity to every braid it used by identifier.
  std::unique_lock lock(links_mutex_);
  for (const auto& used : activity.used) {
    if (const auto* by_id = used.entity.get_if<core::entities::EntityReference::ById>()) {
      activity_links_[by_id->braid_id.str()].insert(id);
    }
  }
  return {};
}

StoreResult<std::optional<core::activities::Activity>> MemoryStore::get_activity(std::string_view id) {
  std::shared_lock lock(activity_mutex_);
  auto it = activity_map_.find(std::string(id));
  if (it == activity_map_.end()) return std::optional<core::activities::Activity>();
  return std::optional<core::activities::Activity>(it->second);
}

StoreResult<std::vector<core::activities::Activity>> MemoryStore::activities_for_braid(const BraidId& braid_id) {
  std::vector<std::string> ids;
  {
    std::shared_lock lock(links_mutex_);
    auto it = activity_links_.find(braid_id.str());
    if (it != activity_links_.end()) ids.assign(it->second.begin(), it->second.end());
  }
  std::vector<core::activities::Activity> out;
  std::shared_lock lock(activity_mutex_);
  for (const auto& id : ids) {
    auto it = activity_map_.find(id);
    if (it != activity_map_.end()) out.push_back(it->second);
  }
  return out;
}

}  // namespace corvane::store

/*
 * Keeps each object's events as a chain of braids linked from newest to oldest. Appending builds a
 * braid derived from the object's current head and then makes it the new head; reading starts at
 * the head and follows the parents back. The three containers must change together: heads_ gives
 * the identifier to start from, by_id_ turns an identifier into an index, and braids_ holds the
 * braid there. Counting and the text export both rest on that walk.
 */
#include "corvane-core/object_memory/object_memory.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "corvane-core/activities/activity.hpp"
#include "corvane-core/agents/agent_association.hpp"
#include "corvane-core/entities/entity_reference.hpp"
#include "corvane-core/braid/tessmark_attributes.hpp"
#include "corvane-core/types/timestamp.hpp"

namespace corvane::core::object_memory {

tl::expected<types::BraidId, error::CorvaneError> ObjectMemory::append_object_event(std::string_view object_id,
                                                                                     const ObjectEvent& event) {
  activities::Activity activity =
      activities::Activity::builder(activities::ActivityType::Kind::Creation)
          .associated_with([&] {
            agents::AgentAssociation a(event.agent, agents::AgentRole::creator());
            a.had_plan = "object_memory";
            return a;
          }())
          .build();
  activity.id = activities::ActivityId::from_task(event.event_id);
  activity.started_at_time = types::Timestamp(types::current_timestamp_nanos());
  activity.ended_at_time = types::Timestamp(types::current_timestamp_nanos());

  types::TessmarkAttributes tsmk;
  tsmk.source_ambrel = types::SharedText("corvane");

  // The data hash is joined from the two names, not computed from the content: "o1" and "e1" give
  // "sha256:o1:e1". A repeated event id therefore collides even when its description differs.
  auto builder = braid::Braid::builder()
                     .data_hash(fmt::format("sha256:{}:{}", object_id, event.event_id))
                     .mime_type("application/x-object-event")
                     .with_size(event.description.size())
                     .attributed_to(event.agent)
                     .generated_by(std::move(activity))
                     .tsmk(std::move(tsmk));
  // An object's first event finds no head and gets no parent, which is what later ends the
  // timeline walk.
  const auto head = heads_.find(std::string(object_id));
  if (head != heads_.end()) {
    builder = std::move(builder).derived_from(entities::EntityReference::ById{head->second});
  }
  auto built = std::move(builder).build();
  if (!built) return tl::unexpected(std::move(built.error()));
  braid::Braid b = std::move(*built);
  // Checked before storing because emplace keeps an existing entry: the new braid would be stored,
  // yet lookups of its identifier would still reach the old one.
  if (by_id_.contains(b.id.str())) {
    return tl::unexpected(error::CorvaneError::validation(
        fmt::format("braid {} is already in the object memory (object {}, event {})", b.id.str(), object_id,
                    event.event_id)));
  }
  b.metadata.description = types::SharedText(event.description);

  // Nothing below fails: the memory changes only from here on.
  types::BraidId id = b.id;
  // Must come before push_back: size() is now the index the braid is about to get, 2 when two are
  // stored.
  by_id_.emplace(id.str(), braids_.size());
  heads_.insert_or_assign(std::string(object_id), id);
  braids_.push_back(std::move(b));
  return id;
}

// Collects from the head backwards, then reverses: events e1, e2, e3 are gathered as e3, e2, e1.
// Only the first parent is followed, which suffices because an append names at most one.
std::vector<const braid::Braid*> ObjectMemory::get_object_timeline(std::string_view object_id) const {
  std::vector<const braid::Braid*> out;
  const auto head = heads_.find(std::string(object_id));
  if (head == heads_.end()) return out;
  std::string current = head->second.str();
  while (true) {
    const auto at = by_id_.find(current);
    if (at == by_id_.end()) break;
    const braid::Braid& b = braids_[at->second];
    // Points into the vector's own storage, which a later append may reallocate.
    out.push_back(&b);
    if (b.was_derived_from.empty()) break;
    const auto* parent = b.was_derived_from.front().get_if<entities::EntityReference::ById>();
    if (parent == nullptr) break;
    current = parent->braid_id.str();
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// Walks the whole chain and builds its vector, so the cost grows with the object's history.
std::size_t ObjectMemory::event_count(std::string_view object_id) const {
  return get_object_timeline(object_id).size();
}

// The views refer to the keys of heads_ rather than copies, so they must not outlive the memory.
std::vector<std::string_view> ObjectMemory::tracked_objects() const {
  std::vector<std::string_view> out;
  out.reserve(heads_.size());
  for (const auto& [object, head] : heads_) out.emplace_back(object);
  return out;
}

std::string ObjectMemory::export_prov_timeline(std::string_view object_id) const {
  const auto timeline = get_object_timeline(object_id);
  if (timeline.empty()) return fmt::format("No history for object {}", object_id);
  std::string out = fmt::format("=== Object Memory: {} ===\nEvents: {}\n\n", object_id, timeline.size());
  for (std::size_t i = 0; i < timeline.size(); ++i) {
    const braid::Braid& b = *timeline[i];
    const std::string_view description =
        b.metadata.description ? b.metadata.description->view() : std::string_view("(no description)");
    const std::string lineage = b.was_derived_from.empty()
                                    ? std::string("(genesis)")
                                    : fmt::format("derived from {} parent(s)", b.was_derived_from.size());
    out += fmt::format("[{}] {}\n    agent: {}\n    braid: {}\n    {}\n\n", i, description,
                       b.was_attributed_to.view(), b.id.view(), lineage);
  }
  return out;
}

}  // namespace corvane::core::object_memory

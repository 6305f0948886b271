/*
 * Exercises the per-object history that ObjectMemory builds by appending events. An append turns
 * an event into a braid whose identifier joins the object id and the event id, and links it to the
 * braid before it; the timeline, the text export and the counts are then read back from the same
 * memory. The tests check that chain, its rendering, the refusal of an identifier already in use,
 * and the listing of tracked objects.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "corvane-core/object_memory/object_memory.hpp"

namespace corvane::core::object_memory {
namespace {

// Takes its strings by value and moves them into the event. Tests that do not care who acted rely
// on the default agent, which also appears in the expected export text.
ObjectEvent event(std::string id, std::string description, std::string agent = "did:key:alice") {
  return ObjectEvent{std::move(id), std::move(description), agents::Did(std::move(agent))};
}

TEST(ObjectMemory, EventsChainIntoATimeline) {
  ObjectMemory m;
  auto first = m.append_object_event("doc-1", event("e1", "created"));
  ASSERT_TRUE(first) << first.error();
  // The identifier is plain joined text, "urn:braid:sha256:" + object + ":" + event id, which is
  // why the collisions tested further down are possible.
  EXPECT_EQ(first->str(), "urn:braid:sha256:doc-1:e1");
  auto second = m.append_object_event("doc-1", event("e2", "edited", "did:key:bob"));
  ASSERT_TRUE(second) << second.error();

  const auto timeline = m.get_object_timeline("doc-1");
  ASSERT_EQ(timeline.size(), 2u);
  EXPECT_EQ(timeline[0]->id, *first);
  EXPECT_EQ(timeline[1]->id, *second);
  // The first event has no parent; a later one refers by id to the event just before it, so the
  // timeline forms a chain in append order.
  EXPECT_TRUE(timeline[0]->was_derived_from.empty());
  ASSERT_EQ(timeline[1]->was_derived_from.size(), 1u);
  EXPECT_EQ(timeline[1]->was_derived_from[0], entities::EntityReference(entities::EntityReference::ById{*first}));
  EXPECT_EQ(m.event_count("doc-1"), 2u);

  const braid::Braid& b = *timeline[1];
  EXPECT_EQ(b.data_hash.str(), "sha256:doc-1:e2");
  EXPECT_EQ(b.mime_type.str(), "application/x-object-event");
  // The size is the length of the description: "edited" has 6 characters, and an empty description
  // gives 0.
  EXPECT_EQ(b.size, 6u);
  EXPECT_EQ(b.was_attributed_to.str(), "did:key:bob");
  ASSERT_TRUE(b.metadata.description);
  EXPECT_EQ(b.metadata.description->str(), "edited");
  EXPECT_EQ(b.tsmk.source_ambrel, types::SharedText("corvane"));
  ASSERT_TRUE(b.was_generated_by);
  const auto& act = *b.was_generated_by;
  EXPECT_EQ(act.id.str(), "urn:activity:task:e2");
  EXPECT_EQ(act.activity_type.kind(), activities::ActivityType::Kind::Creation);
  ASSERT_EQ(act.was_associated_with.size(), 1u);
  EXPECT_EQ(act.was_associated_with[0].agent.str(), "did:key:bob");
  EXPECT_EQ(act.was_associated_with[0].role, agents::AgentRole::creator());
  EXPECT_EQ(act.was_associated_with[0].had_plan, "object_memory");
  EXPECT_FALSE(act.was_associated_with[0].on_behalf_of);
  ASSERT_TRUE(act.ended_at_time);
  // Equality is allowed because both times may fall on the same clock reading.
  EXPECT_LE(act.started_at_time, *act.ended_at_time);
}

TEST(ObjectMemory, RendersTheTimeline) {
  ObjectMemory m;
  // An unknown object is not an error: the export returns a sentence, the count is zero and the
  // timeline is empty.
  EXPECT_EQ(m.export_prov_timeline("ghost"), "No history for object ghost");
  EXPECT_EQ(m.event_count("ghost"), 0u);
  EXPECT_TRUE(m.get_object_timeline("ghost").empty());
  ASSERT_TRUE(m.append_object_event("o", event("a", "")));
  ASSERT_TRUE(m.append_object_event("o", event("b", "second", "did:key:bob")));
  // The empty description leaves a trailing space after "[0]", and the export ends with a blank
  // line. Both are part of the compared text.
  EXPECT_EQ(m.export_prov_timeline("o"),
            "=== Object Memory: o ===\n"
            "Events: 2\n"
            "\n"
            "[0] \n"
            "    agent: did:key:alice\n"
            "    braid: urn:braid:sha256:o:a\n"
            "    (genesis)\n"
            "\n"
            "[1] second\n"
            "    agent: did:key:bob\n"
            "    braid: urn:braid:sha256:o:b\n"
            "    derived from 1 parent(s)\n"
            "\n");
  EXPECT_EQ(m.get_object_timeline("o")[0]->size, 0u);
}

// A taken braid identifier used to make the later history vanish from the
// timeline (a repeated event id) or show another object's braid (object and
// event ids that join alike across ":"). Such an append is now refused and
// the memory stays as it was.
TEST(ObjectMemory, TakenBraidIdentifierIsRefusedAndChangesNothing) {
  ObjectMemory m;
  ASSERT_TRUE(m.append_object_event("a:b", event("c", "one")));
  ASSERT_TRUE(m.append_object_event("a:b", event("d", "two")));
  // The rendered history is kept so that the refused appends can be shown to leave it unchanged to
  // the character.
  const std::string before = m.export_prov_timeline("a:b");

  struct Case {
    std::string object;
    std::string event_id;
  };
  // The third case collides across objects: "a" with "b:c" joins to a:b:c, just as "a:b" with "c"
  // did.
  const Case cases[] = {{"a:b", "c"}, {"a:b", "d"}, {"a", "b:c"}, {"a:b:c", "" /* joins to a:b:c: */}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.object + " / " + c.event_id);
    auto r = m.append_object_event(c.object, event(c.event_id, "again"));
    if (c.object == "a:b:c") {  // "sha256:a:b:c:" is a new identifier after all
      EXPECT_TRUE(r);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error::CorvaneError::Kind::Validation);
    // Only the part up to the object id is compared, so the rest of the message may change freely.
    EXPECT_TRUE(r.error().to_string().starts_with("validation error: braid urn:braid:sha256:" + c.object + ":"))
        << r.error().to_string();
  }
  EXPECT_EQ(m.export_prov_timeline("a:b"), before);
  EXPECT_EQ(m.event_count("a:b"), 2u);
  EXPECT_EQ(m.event_count("a"), 0u);
  auto objects = m.tracked_objects();
  // Sorting keeps the test independent of the order in which objects are listed. The elements are
  // string views, so the text they point to must outlive the list.
  std::sort(objects.begin(), objects.end());
  // "a" is missing because its only append was refused, so a refusal does not start tracking an
  // object.
  EXPECT_EQ(objects, (std::vector<std::string_view>{"a:b", "a:b:c"}));
  // The history still grows after a refusal.
  ASSERT_TRUE(m.append_object_event("a:b", event("e", "three")));
  EXPECT_EQ(m.event_count("a:b"), 3u);
}

TEST(ObjectMemory, TrackedObjectsOnceEach) {
  ObjectMemory m;
  EXPECT_TRUE(m.tracked_objects().empty());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(m.append_object_event("x", event("e" + std::to_string(i), "d")));
  // Event id "e0" is reused under another object without a clash, since x:e0 and y:e0 are
  // different identifiers.
  ASSERT_TRUE(m.append_object_event("y", event("e0", "d")));
  auto objects = m.tracked_objects();
  std::sort(objects.begin(), objects.end());
  EXPECT_EQ(objects, (std::vector<std::string_view>{"x", "y"}));
  EXPECT_EQ(m.event_count("x"), 3u);
  EXPECT_EQ(m.event_count("y"), 1u);
}

}  // namespace
}  // namespace corvane::core::object_memory

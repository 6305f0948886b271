#include "corvane-store/memory_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "braid_fixture.hpp"
#include "braid_store_behaviour.hpp"
#include "corvane-core/encoding/api.hpp"
#include "corvane-store/filter.hpp"

// Allocation failures on demand: while armed, the allocation after the next
// `g_allocations_left` ones throws, so a test can fail every allocation an
// operation makes in turn.
namespace {
bool g_fail_armed = false;
long g_allocations_left = 0;
}  // namespace

// ThreadSanitizer's runtime defines the global allocation functions itself,
// so under it nothing is replaced and the allocation-failure test is skipped.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CORVANE_NO_ALLOCATION_HOOK 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define CORVANE_NO_ALLOCATION_HOOK 1
#endif

#ifndef CORVANE_NO_ALLOCATION_HOOK
// The replacements pair malloc with free; the compiler cannot see that
// every new here comes from that malloc.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t n) {
  if (g_fail_armed && g_allocations_left-- == 0) {
    g_fail_armed = false;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// std::stable_sort borrows its buffer through the nothrow form; it must come
// from the same heap the replaced delete returns it to.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif  // CORVANE_NO_ALLOCATION_HOOK

namespace corvane::store {

namespace testing {

struct MemoryStoreMaker {
  static std::unique_ptr<BraidStore> make() { return std::make_unique<MemoryStore>(); }
  static constexpr StoreRules rules{.duplicate_put = StoreRules::DuplicatePut::Refuse,
                                    .tie_order = StoreRules::TieOrder::Insertion,
                                    .mime_match = MimeRule::Prefix,
                                    .keeps_activities = true,
                                    .race_rounds = 50,
                                    .default_limit = std::nullopt};
};

INSTANTIATE_TYPED_TEST_SUITE_P(Memory, BraidStoreBehaviour, ::testing::Types<MemoryStoreMaker>);

}  // namespace testing

namespace {

using core::braid::Braid;
using core::memory::unlimited;
using testing::ids_of;
using testing::make_braid;
using testing::make_filter;
using testing::text_of;

TEST(MemoryStore, BraidTypeFilterComparesTheKindOnly) {
  core::braid::Braid collection = make_braid("c");
  collection.braid_type = core::braid::BraidType(core::braid::BraidType::Collection{7, {}});
  const core::braid::Braid entity = make_braid("e");
  const QueryFilter any_collection =
      make_filter([](QueryFilter& f) { f.braid_type = core::braid::BraidType(core::braid::BraidType::Collection{0, {}}); });
  EXPECT_TRUE(matches(collection, any_collection));
  EXPECT_FALSE(matches(entity, any_collection));
}

TEST(MemoryStore, ActivitiesAreStoredAndLinkedToTheBraidsTheyUsed) {
  MemoryStore store;
  const core::types::BraidId used("urn:braid:input");
  auto activity = core::activities::Activity::builder(core::activities::ActivityType())
                      .uses(core::activities::UsedEntity{core::entities::EntityReference::ById{used}, {}, {}, {}})
                      .build();
  ASSERT_TRUE(store.put_activity(activity));
  EXPECT_EQ(store.get_activity(activity.id.str(), unlimited()).value(), activity);
  EXPECT_EQ(store.activities_for_braid(used, unlimited()).value(), std::vector{activity});
  store.clear();
  EXPECT_FALSE(store.get_activity(activity.id.str(), unlimited()).value().has_value());
}

// A put that fails part-way (here: any one of its allocations) leaves
// nothing behind: not the braid, not one index entry; the braids already
// stored keep theirs, and the same braid can be stored afterwards. The
// store holds eight braids that share keys with the new one, so the failed
// put also meets tables that must grow and keys that already have entries.
TEST(MemoryStore, FailedPutLeavesNothingHalfInserted) {
  MemoryStore store;
  std::vector<Braid> before;
  for (int i = 0; i < 8; ++i) {
    Braid b = make_braid("old" + std::to_string(i), 1, 1, "did:key:alice", "text/plain");
    b.metadata.tags = {core::types::SharedText("shared"), core::types::SharedText("t" + std::to_string(i))};
    b.was_derived_from = {core::entities::EntityReference::by_hash(core::hash::sha256("source"))};
    before.push_back(b);
    ASSERT_TRUE(store.put(b, unlimited()));
  }
  Braid fresh = make_braid("fresh", 2, 1, "did:key:alice", "text/plain");
  fresh.metadata.tags = {core::types::SharedText("shared"), core::types::SharedText("new-tag"),
                         core::types::SharedText("a"), core::types::SharedText("b"), core::types::SharedText("c")};
  fresh.was_derived_from = {core::entities::EntityReference::by_hash(core::hash::sha256("source")),
                            core::entities::EntityReference::by_hash(core::hash::sha256("other source"))};
  const auto tagged = [&](const char* tag) { return make_filter([&](QueryFilter& f) { f.tag = tag; }); };

#ifdef CORVANE_NO_ALLOCATION_HOOK
  GTEST_SKIP() << "allocations cannot be failed under this sanitizer";
#endif
  int failures = 0;
  for (long n = 0;; ++n) {
    bool threw = false;
    g_allocations_left = n;
    g_fail_armed = true;
    try {
      (void)store.put(fresh, unlimited());
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    g_fail_armed = false;
    if (!threw) break;
    ++failures;
    SCOPED_TRACE("allocation " + std::to_string(n) + " failed");
    EXPECT_EQ(store.len(), before.size());
    EXPECT_FALSE(store.get(fresh.id, unlimited()).value().has_value());
    EXPECT_FALSE(store.get_by_hash(fresh.data_hash, unlimited()).value().has_value());
    EXPECT_EQ(ids_of(store.by_agent(fresh.was_attributed_to, unlimited()).value()), ids_of(before));
    EXPECT_EQ(ids_of(store.derived_from(core::hash::sha256("source"), unlimited()).value()), ids_of(before));
    EXPECT_TRUE(store.derived_from(core::hash::sha256("other source"), unlimited()).value().empty());
    EXPECT_EQ(store.count(tagged("shared")).value(), before.size());
    EXPECT_EQ(store.count(tagged("new-tag")).value(), 0u);
    EXPECT_EQ(ids_of(store.query({}, QueryOrder::OldestFirst, unlimited())->braids), ids_of(before));
    for (const auto& b : before) EXPECT_EQ(text_of(store.get_by_hash(b.data_hash, unlimited()).value()), text_of(b));
  }
  EXPECT_GT(failures, 3);
  EXPECT_EQ(text_of(store.get(fresh.id, unlimited()).value()), text_of(fresh));
  EXPECT_EQ(store.count(tagged("new-tag")).value(), 1u);
  EXPECT_EQ(store.by_agent(fresh.was_attributed_to, unlimited()).value().size(), before.size() + 1);
}

}  // namespace
}  // namespace corvane::store

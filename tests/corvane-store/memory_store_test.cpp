#include "corvane-store/memory_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "braid_fixture.hpp"
#include "braid_store_behaviour.hpp"
#include "memory/limited_allowance.hpp"
#include "read_lock_holder.hpp"
#include "corvane-core/encoding/api.hpp"
#include "corvane-core/memory/heap_size.hpp"
#include "corvane-store/filter.hpp"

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

// Allocation failures on demand: while armed, the allocation after the next
// `g_allocations_left` ones throws, so a test can fail every allocation an
// operation makes in turn. What the blocks of operator new hold is counted
// as the service's counts of what a value holds count it
// (core::memory::heap::block over the usable size).
namespace {
bool g_fail_armed = false;
long g_allocations_left = 0;
std::atomic<std::size_t> g_held{0};
#ifndef CORVANE_NO_ALLOCATION_HOOK
void* counted(void* p) noexcept {
  if (p != nullptr) g_held += corvane::core::memory::heap::block(malloc_usable_size(p));
  return p;
}
void release(void* p) noexcept {
  if (p == nullptr) return;
  g_held -= corvane::core::memory::heap::block(malloc_usable_size(p));
  std::free(p);
}
#endif
}  // namespace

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
  if (void* p = counted(std::malloc(n ? n : 1))) return p;
  throw std::bad_alloc();
}
// std::stable_sort borrows its buffer through the nothrow form; it must come
// from the same heap the replaced delete returns it to.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted(std::malloc(n ? n : 1)); }
void operator delete(void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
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

// What the store says it keeps is what the heap holds for it: a put adds
// the braid with its entry and index postings (once the caller's braid is
// gone), a removal takes them away again, and a text two stored braids
// share counts once between them, not once for each.
TEST(MemoryStore, KeptBytesAreWhatTheHeapHoldsForTheStore) {
#ifdef CORVANE_NO_ALLOCATION_HOOK
  GTEST_SKIP() << "operator new is not counted under this sanitizer";
#endif
  MemoryStore store;
  const auto stored = [&](int i, const core::types::SharedText& description) {
    Braid b = make_braid("kept" + std::to_string(i));
    b.metadata.description = description;
    for (int t = 0; t < 40; ++t) b.metadata.tags.emplace_back("tag-" + std::to_string(i) + "-" + std::to_string(t));
    b.metadata.custom.insert_or_assign("value", nlohmann::json(std::vector<int>(2000, i)));
    return b;
  };
  // The braid map and the indexes grow their tables on the first puts: a
  // few braids go first, so that what follows is the braids' own.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(store.put(stored(100 + i, core::types::SharedText("d")), unlimited()));
  std::vector<core::types::BraidId> ids;
  ids.reserve(2);
  const std::size_t heap_before = g_held;
  const std::size_t kept_before = store.kept_bytes();
  {
    const core::types::SharedText shared(std::string(1024 * 1024, 's'));
    for (int i = 1; i <= 2; ++i) {
      const Braid b = stored(i, shared);
      ids.push_back(b.id);
      ASSERT_TRUE(store.put(b, unlimited()));
    }
  }
  const auto heap_grew = static_cast<double>(g_held - heap_before);
  const auto kept_grew = static_cast<double>(store.kept_bytes() - kept_before);
  EXPECT_LT(heap_grew, 1.5 * 1024 * 1024);  // the shared text is held once
  EXPECT_NEAR(kept_grew, heap_grew, heap_grew / 100);

  // What stays is what the store's tables grew by, in both counts.
  for (const auto& id : ids) ASSERT_TRUE(store.remove(id, unlimited()).value());
  ids.clear();
  const auto heap_left = static_cast<double>(g_held) - static_cast<double>(heap_before);
  const auto kept_left = static_cast<double>(store.kept_bytes()) - static_cast<double>(kept_before);
  EXPECT_LT(heap_left, 4096.0);
  EXPECT_NEAR(kept_left, heap_left, 64.0);
}

// A put that fails part-way (here: any one of its allocations) leaves
// nothing behind: not the braid, not one index entry; the braids already
// stored keep theirs, and the same braid can be stored afterwards. The
// store holds eight braids that share keys with the new one, so the failed
// put also meets tables that must grow and keys that already have entries.
// The same for try_put, which also lets go of the lock it took: a store
// left locked would make the next try_put answer none and a read wait for
// ever.
TEST(MemoryStore, FailedPutLeavesNothingHalfInserted) {
  for (const bool tried : {false, true}) {
    SCOPED_TRACE(tried ? "try_put" : "put");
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
        if (tried) {
          const auto done = store.try_put(fresh, unlimited());
          g_fail_armed = false;
          ASSERT_TRUE(done.has_value()) << "the lock was left held";
          EXPECT_TRUE(done->has_value()) << done->error();
        } else {
          (void)store.put(fresh, unlimited());
        }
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
}

// The try_ writes wait for nothing. While a read holds the braid map (as a
// long query does), each answers none, takes nothing and changes nothing;
// once the read has let go, each does what its waiting form does. An
// activity has locks of its own: its write goes through meanwhile.
TEST(MemoryStore, TryWritesAreDoneOnlyWhenTheLockIsFree) {
  using Changed = MemoryStore::IfFree<bool>;
  // What each write answers, as whether it changed the braid's presence.
  struct Case {
    const char* name;
    bool stored_before;
    Changed (*attempt)(MemoryStore&, const Braid&, core::memory::Allowance&);
  };
  static const BraidCondition kAnyone{{}, [](const AccessTerms&) { return true; }};
  const Case cases[] = {
      {"try_put", false,
       [](MemoryStore& s, const Braid& b, core::memory::Allowance& a) -> Changed {
         auto r = s.try_put(b, a);
         if (!r) return std::nullopt;
         return r->map([] { return true; });
       }},
      {"try_put_if_replaceable", false,
       [](MemoryStore& s, const Braid& b, core::memory::Allowance& a) -> Changed {
         auto r = s.try_put_if_replaceable(b, kAnyone, a);
         if (!r) return std::nullopt;
         return r->map([](const std::optional<AccessTerms>& refused) { return !refused; });
       }},
      {"try_remove", true,
       [](MemoryStore& s, const Braid& b, core::memory::Allowance& a) { return s.try_remove(b.id, a); }},
      {"try_remove_if", true,
       [](MemoryStore& s, const Braid& b, core::memory::Allowance& a) { return s.try_remove_if(b.id, kAnyone, a); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStore store;
    const Braid held = make_braid("held");
    const Braid braid = make_braid(c.name);
    ASSERT_TRUE(store.put(held, unlimited()));
    if (c.stored_before) ASSERT_TRUE(store.put(braid, unlimited()));
    core::memory::testing::LimitedAllowance counted;
    {
      testing::ReadLockHolder reading(store, held.data_hash);
      ASSERT_TRUE(reading.holds());
      EXPECT_FALSE(c.attempt(store, braid, counted).has_value());
      EXPECT_EQ(store.exists(braid.id).value(), c.stored_before);
      EXPECT_EQ(store.len(), c.stored_before ? 2u : 1u);

      auto activity = core::activities::Activity::builder(core::activities::ActivityType())
                          .uses(core::activities::UsedEntity{core::entities::EntityReference::ById{braid.id}, {}, {}, {}})
                          .build();
      const auto stored = store.try_put_activity(activity);
      ASSERT_TRUE(stored.has_value());
      EXPECT_TRUE(stored->has_value());
      EXPECT_EQ(store.activities_for_braid(braid.id, unlimited()).value(), std::vector{activity});
    }
    const auto done = c.attempt(store, braid, counted);
    ASSERT_TRUE(done.has_value());
    EXPECT_TRUE(done->value());
    EXPECT_EQ(store.exists(braid.id).value(), !c.stored_before);
    // Done again, it answers as its waiting form would: a duplicate is
    // refused, a braid no longer stored is not removed.
    const auto again = c.attempt(store, braid, counted);
    ASSERT_TRUE(again.has_value());
    if (c.stored_before) {
      EXPECT_FALSE(again->value());
    } else {
      ASSERT_FALSE(again->has_value());
      EXPECT_EQ(again->error().kind, StoreError::Kind::AlreadyExists);
    }
    EXPECT_EQ(counted.peak(), 0u) << "a write takes nothing";
  }
}

}  // namespace
}  // namespace corvane::store

#pragma once

// The behaviour every braid store shows, written once: a store's tests
// include this header and run the suite on it with
//
//   struct MyStoreMaker {
//     static std::unique_ptr<corvane::store::BraidStore> make();  // a new, empty store
//     static constexpr StoreRules rules{...};                      // where the store's rules differ
//   };
//   INSTANTIATE_TYPED_TEST_SUITE_P(MyStore, BraidStoreBehaviour, ::testing::Types<MyStoreMaker>);
//
// in exactly one test file, from namespace corvane::store::testing. Every
// case runs on every store; a case whose behaviour is one of the rules below
// asserts the rule the store declares.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "braid_fixture.hpp"
#include "corvane-core/activities/activity.hpp"
#include "corvane-core/braid/braid_footprint.hpp"
#include "corvane-core/memory/allocation.hpp"
#include "corvane-core/encoding/api.hpp"
#include "corvane-core/privacy/privacy_metadata.hpp"
#include "corvane-store/braid_store.hpp"
#include "corvane-store/filter.hpp"
#include "memory/limited_allowance.hpp"

namespace corvane::store::testing {

// The rules in which braid stores may differ.
struct StoreRules {
  // A put under an identifier already stored: refused as AlreadyExists, or
  // replaces the stored braid.
  enum class DuplicatePut { Refuse, Replace } duplicate_put = DuplicatePut::Refuse;
  // Braids with equal sort keys: in the order they were stored, or in
  // identifier byte order.
  enum class TieOrder { Insertion, Identifier } tie_order = TieOrder::Insertion;
  // How a filter's MIME type matches a braid's.
  MimeRule mime_match = MimeRule::Prefix;
  // Whether activities are stored; a store that keeps none refuses them.
  bool keeps_activities = true;
  // Rounds of the concurrent-put race, each on a new store (a store that
  // syncs every put to disk pays a sync per put and per new store).
  int race_rounds = 50;
  // Rounds of the race between an owner's changes and a stranger's
  // conditional ones, all on one store.
  int conditional_race_rounds = 4000;
  // The page length of a query whose filter sets no limit (none: every match).
  std::optional<std::uint64_t> default_limit;
  // How the braids a read answers count their shared texts: copies of
  // stored braids share them, decoded braids own theirs.
  core::braid::Texts answer_texts = core::braid::Texts::Shared;
  // Whether a write holds records while it runs (the record's text, its
  // index keys), which it takes from its allowance; otherwise it takes
  // nothing. A removal takes nothing in any store: it copies nothing of
  // the braid it removes.
  bool writes_hold_records = false;
};

template <class Maker>
class BraidStoreBehaviour : public ::testing::Test {
 protected:
  static constexpr StoreRules rules = Maker::rules;
  BraidStore& store() { return *store_; }

 private:
  std::unique_ptr<BraidStore> store_ = Maker::make();
};

TYPED_TEST_SUITE_P(BraidStoreBehaviour);

using core::braid::Braid;
using core::memory::unlimited;
using ::testing::UnorderedElementsAreArray;

TYPED_TEST_P(BraidStoreBehaviour, PutGetAndDuplicatePut) {
  BraidStore& store = this->store();
  const Braid a = make_braid("a");
  ASSERT_TRUE(store.put(a, unlimited()).has_value());
  auto again = store.put(a, unlimited());
  if (this->rules.duplicate_put == StoreRules::DuplicatePut::Refuse) {
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().to_string(), "Braid already exists: " + a.id.str());
  } else {
    ASSERT_TRUE(again.has_value()) << again.error().to_string();
    EXPECT_EQ(ids_of(store.get_all_by_hash(a.data_hash, unlimited()).value()), ids_of({a}));
  }
  EXPECT_EQ(text_of(store.get(a.id, unlimited()).value()), text_of(a));
  EXPECT_EQ(text_of(store.get_by_hash(a.data_hash, unlimited()).value()), text_of(a));
  EXPECT_FALSE(store.get(core::types::BraidId("urn:braid:missing"), unlimited()).value().has_value());
  EXPECT_EQ(store.count({}).value(), 1u);
}

TYPED_TEST_P(BraidStoreBehaviour, LendByHashLendsWhatGetByHashAnswers) {
  BraidStore& store = this->store();
  // Two braids share a content hash.
  const Braid a = make_braid("a");
  Braid b = make_braid("a", 2);
  b.id = core::types::BraidId("urn:braid:second-with-hash-of-a");
  const Braid c = make_braid("c");
  for (const Braid* x : {&a, static_cast<const Braid*>(&b), &c}) ASSERT_TRUE(store.put(*x, unlimited()).has_value());
  for (const Braid* x : {&a, &c}) {
    std::vector<std::string> lent;
    auto answer = store.lend_by_hash(x->data_hash, [&](const Braid& braid) { lent.push_back(text_of(braid)); },
                                     unlimited());
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(*answer);
    EXPECT_THAT(lent, ::testing::ElementsAre(text_of(store.get_by_hash(x->data_hash, unlimited()).value())));
  }
  int calls = 0;
  auto none = store.lend_by_hash(make_braid("absent").data_hash, [&](const Braid&) { ++calls; }, unlimited());
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none);
  EXPECT_EQ(calls, 0);
  // What the store lends after a removal is what it still holds.
  ASSERT_TRUE(store.remove(c.id, unlimited()).value());
  EXPECT_FALSE(store.lend_by_hash(c.data_hash, [&](const Braid&) { ++calls; }, unlimited()).value());
  EXPECT_EQ(calls, 0);
}

TYPED_TEST_P(BraidStoreBehaviour, DeleteAnswersWhetherABraidWasRemovedAndCleansTheIndexes) {
  BraidStore& store = this->store();
  Braid a = make_braid("a");
  a.metadata.tags.emplace_back("t");
  ASSERT_TRUE(store.put(a, unlimited()));
  EXPECT_FALSE(store.remove(core::types::BraidId("urn:braid:never"), unlimited()).value());
  EXPECT_TRUE(store.remove(a.id, unlimited()).value());
  EXPECT_FALSE(store.remove(a.id, unlimited()).value());
  EXPECT_FALSE(store.get_by_hash(a.data_hash, unlimited()).value().has_value());
  EXPECT_TRUE(store.by_agent(a.was_attributed_to, unlimited()).value().empty());
  EXPECT_EQ(store.count(make_filter([&](QueryFilter& f) { f.tag = "t"; })).value(), 0u);
  EXPECT_EQ(store.count({}).value(), 0u);
}

// Braids with equal keys come in the store's tie order, before and after
// one of them is removed and stored again. The identifiers of a, b and c
// sort as c, b, a, so the two orders differ at every step.
TYPED_TEST_P(BraidStoreBehaviour, EqualKeysKeepTheTieOrderAcrossDeleteAndReput) {
  BraidStore& store = this->store();
  const Braid a = make_braid("a", 5), b = make_braid("b", 5), c = make_braid("c", 5);
  // What the store answers for braids stored in the order `stored`.
  const auto tied = [&](std::vector<Braid> stored) {
    auto ids = ids_of(stored);
    if (this->rules.tie_order == StoreRules::TieOrder::Identifier) std::sort(ids.begin(), ids.end());
    return ids;
  };
  for (const auto& x : {a, b, c}) ASSERT_TRUE(store.put(x, unlimited()));
  EXPECT_EQ(ids_of(store.query({}, QueryOrder::NewestFirst, unlimited())->braids), tied({a, b, c}));
  ASSERT_TRUE(store.remove(b.id, unlimited()).value());
  ASSERT_TRUE(store.put(b, unlimited()));
  EXPECT_EQ(ids_of(store.query({}, QueryOrder::NewestFirst, unlimited())->braids), tied({a, c, b}));
  // The same holds when the agent index chooses the candidates.
  const QueryFilter by_agent = make_filter([&](QueryFilter& f) { f.attributed_to = a.was_attributed_to; });
  EXPECT_EQ(ids_of(store.query(by_agent, QueryOrder::OldestFirst, unlimited())->braids), tied({a, c, b}));
}

TYPED_TEST_P(BraidStoreBehaviour, OrdersSortByTheirKey) {
  BraidStore& store = this->store();
  const Braid small_old = make_braid("x", 1, 300), big_new = make_braid("y", 3, 900), mid = make_braid("z", 2, 500);
  for (const auto& x : {small_old, big_new, mid}) ASSERT_TRUE(store.put(x, unlimited()));
  struct Case {
    QueryOrder order;
    std::vector<Braid> expected;
  };
  const Case cases[] = {
      {QueryOrder::NewestFirst, {big_new, mid, small_old}},
      {QueryOrder::OldestFirst, {small_old, mid, big_new}},
      {QueryOrder::LargestFirst, {big_new, mid, small_old}},
      {QueryOrder::SmallestFirst, {small_old, mid, big_new}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids_of(store.query({}, c.order, unlimited())->braids), ids_of(c.expected)) << static_cast<int>(c.order);
  }
}

TYPED_TEST_P(BraidStoreBehaviour, Paging) {
  BraidStore& store = this->store();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(store.put(make_braid("p" + std::to_string(i), 10 - i), unlimited()));
  struct Case {
    std::optional<std::uint64_t> limit, offset;
    std::size_t page;
    bool has_more;
  };
  const Case cases[] = {
      {std::nullopt, 2, 3, false}, {2, 2, 2, true},  {3, 2, 3, false},           {0, std::nullopt, 0, true},
      {std::nullopt, 5, 0, false}, {1, 9, 0, false}, {std::nullopt, std::nullopt, 5, false},
  };
  for (const auto& c : cases) {
    const QueryFilter filter = make_filter([&](QueryFilter& f) { f.limit = c.limit; f.offset = c.offset; });
    auto r = store.query(filter, QueryOrder::NewestFirst, unlimited()).value();
    EXPECT_EQ(r.braids.size(), c.page);
    EXPECT_EQ(r.total_count, 5u);
    EXPECT_EQ(r.has_more, c.has_more);
  }
  EXPECT_EQ(store.count(make_filter([&](QueryFilter& f) { f.limit = 1; })).value(), 5u);
}

// A page must be exactly the slice of a full stable sort of the matches,
// even though the store keeps only offset + limit candidates while it scans:
// a bounded selection that lets a later tie displace an earlier one, or
// loses a candidate at the boundary, shows here. Keys repeat heavily and the
// braids are stored in neither identifier nor key order.
TYPED_TEST_P(BraidStoreBehaviour, PagesAreSlicesOfTheFullStableSort) {
  BraidStore& store = this->store();
  std::vector<Braid> stored;
  for (int i = 0; i < 13; ++i) {
    const int n = (i * 7) % 13;  // a stored order unlike the identifier order
    Braid b = make_braid("page" + std::to_string(n), 1 + n % 3, 10 + n % 4, n % 2 ? "did:key:odd" : "did:key:even");
    ASSERT_TRUE(store.put(b, unlimited()));
    stored.push_back(std::move(b));
  }
  std::vector<Braid> scan_order = stored;
  if (this->rules.tie_order == StoreRules::TieOrder::Identifier) {
    std::sort(scan_order.begin(), scan_order.end(), [](const Braid& a, const Braid& b) { return a.id.str() < b.id.str(); });
  }
  const std::optional<std::uint64_t> none;
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  const QueryFilter filters[] = {{}, make_filter([](QueryFilter& f) { f.attributed_to = core::agents::Did("did:key:odd"); }),
                                 make_filter([](QueryFilter& f) { f.created_after = core::types::Timestamp(2); })};
  const std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>> pages[] = {
      {none, none}, {0, none}, {1, none}, {4, none}, {4, 3}, {5, 5}, {none, 6}, {100, 2}, {huge, 3}, {2, huge}, {3, 12}, {3, 13}};
  for (const QueryFilter& base : filters) {
    for (const auto& [limit, offset] : pages) {
      QueryFilter filter = base;
      filter.limit = limit;
      filter.offset = offset;
      for (auto order : {QueryOrder::NewestFirst, QueryOrder::OldestFirst, QueryOrder::LargestFirst,
                         QueryOrder::SmallestFirst}) {
        std::vector<Braid> expected;
        for (const auto& b : scan_order) {
          if (matches(b, filter, this->rules.mime_match)) expected.push_back(b);
        }
        const std::size_t total = expected.size();
        sort(expected, order);
        const Page page = page_of(total, filter, this->rules.default_limit);
        expected = std::vector<Braid>(expected.begin() + static_cast<std::ptrdiff_t>(page.begin),
                                      expected.begin() + static_cast<std::ptrdiff_t>(page.end));
        const auto got = store.query(filter, order, unlimited());
        ASSERT_TRUE(got.has_value());
        const std::string where = debug_text(filter) + " order " + std::to_string(static_cast<int>(order));
        EXPECT_EQ(ids_of(got->braids), ids_of(expected)) << where;
        EXPECT_EQ(got->total_count, total) << where;
        EXPECT_EQ(got->has_more, page.has_more) << where;
        EXPECT_EQ(store.count(filter).value(), total) << where;
      }
    }
  }
  EXPECT_EQ(store.stored_count().value(), stored.size());
}

TYPED_TEST_P(BraidStoreBehaviour, FilterCriteria) {
  BraidStore& store = this->store();
  Braid json = make_braid("json", 10, 1, "did:key:alice", "application/json");
  Braid octets = make_braid("octets", 20, 1, "did:key:bob", "application/octet-stream");
  Braid text = make_braid("text", 30, 1, "did:key:alice", "text/");
  json.metadata.tags = {core::types::SharedText("red"), core::types::SharedText("blue")};
  octets.tsmk.source_gate = core::types::SharedText("gate-1");
  octets.tsmk.source_ambrel = core::types::SharedText("corvane");
  text.tsmk.niche = core::types::SharedText("science");
  for (const auto& b : {json, octets, text}) ASSERT_TRUE(store.put(b, unlimited()));
  struct Case {
    const char* name;
    QueryFilter filter;
    std::vector<Braid> expected;
  };
  const Case cases[] = {
      {"default", {}, {json, octets, text}},
      {"mime prefix", make_filter([&](QueryFilter& f) { f.mime_type = "application/"; }),
       this->rules.mime_match == MimeRule::Prefix ? std::vector<Braid>{json, octets} : std::vector<Braid>{}},
      {"mime equal", make_filter([&](QueryFilter& f) { f.mime_type = "application/json"; }), {json}},
      {"mime longer than braid's", make_filter([&](QueryFilter& f) { f.mime_type = "text/plain"; }), {}},
      {"agent", make_filter([&](QueryFilter& f) { f.attributed_to = core::agents::Did("did:key:alice"); }), {json, text}},
      {"hash", make_filter([&](QueryFilter& f) { f.data_hash = octets.data_hash; }), {octets}},
      {"tag", make_filter([&](QueryFilter& f) { f.tag = "blue"; }), {json}},
      {"gate", make_filter([&](QueryFilter& f) { f.source_gate = "gate-1"; }), {octets}},
      {"gate absent never matches", make_filter([&](QueryFilter& f) { f.source_gate = ""; }), {}},
      {"ambrel", make_filter([&](QueryFilter& f) { f.source_ambrel = "corvane"; }), {octets}},
      {"niche", make_filter([&](QueryFilter& f) { f.niche = "science"; }), {text}},
      {"after inclusive", make_filter([&](QueryFilter& f) { f.created_after = core::types::Timestamp(20); }), {octets, text}},
      {"before inclusive", make_filter([&](QueryFilter& f) { f.created_before = core::types::Timestamp(20); }), {json, octets}},
      {"after > before", make_filter([&](QueryFilter& f) { f.created_after = core::types::Timestamp(30); f.created_before = core::types::Timestamp(10); }), {}},
      {"agent and mime", make_filter([&](QueryFilter& f) { f.attributed_to = core::agents::Did("did:key:alice"); f.mime_type = "text/"; }), {text}},
      {"unknown agent", make_filter([&](QueryFilter& f) { f.attributed_to = core::agents::Did("did:key:nobody"); }), {}},
  };
  for (const auto& c : cases) {
    auto r = store.query(c.filter, QueryOrder::OldestFirst, unlimited()).value();
    EXPECT_EQ(ids_of(r.braids), ids_of(c.expected)) << c.name;
    EXPECT_EQ(store.count(c.filter).value(), c.expected.size()) << c.name;
  }
}

TYPED_TEST_P(BraidStoreBehaviour, ByAgentAndDerivationIndex) {
  BraidStore& store = this->store();
  std::vector<Braid> alice;
  for (int i = 0; i < 3; ++i) alice.push_back(make_braid("a" + std::to_string(i)));
  Braid derived = make_braid("d", 1, 1, "did:key:bob");
  const auto source = core::hash::sha256("source");
  derived.was_derived_from = {core::entities::EntityReference::by_hash(source),
                              core::entities::EntityReference::by_ledger_entry("chain", core::hash::sha256("entry")),
                              core::entities::EntityReference::External{"https://example.org/x", std::nullopt},
                              core::entities::EntityReference::ById{core::types::BraidId("urn:braid:other")}};
  for (const auto& b : alice) ASSERT_TRUE(store.put(b, unlimited()));
  ASSERT_TRUE(store.put(derived, unlimited()));
  EXPECT_THAT(ids_of(store.by_agent(core::agents::Did("did:key:alice"), unlimited()).value()),
              UnorderedElementsAreArray(ids_of(alice)));
  EXPECT_TRUE(store.by_agent(core::agents::Did("did:key:carol"), unlimited()).value().empty());
  EXPECT_EQ(ids_of(store.derived_from(source, unlimited()).value()), ids_of({derived}));
  EXPECT_EQ(ids_of(store.derived_from(core::hash::sha256("entry"), unlimited()).value()), ids_of({derived}));
  EXPECT_TRUE(store.derived_from(core::types::ContentHash("urn:braid:other"), unlimited()).value().empty());
}

// Every index keeps naming exactly the stored braids while braids that share
// keys (agents, MIME types, tags, derivations) are removed in a scrambled
// order; a braid naming one key twice is listed once.
TYPED_TEST_P(BraidStoreBehaviour, IndexesStayExactAcrossRemovals) {
  BraidStore& store = this->store();
  const auto named = [](std::string_view prefix, int n) { return std::string(prefix).append(std::to_string(n)); };
  const auto source = [&](int k) { return core::hash::sha256(named("source-", k)); };
  std::vector<Braid> all;
  for (int i = 0; i < 60; ++i) {
    Braid b = make_braid(named("r", i), 1, 1, named("did:key:agent-", i % 4),
                         i % 3 == 0 ? "text/plain" : "application/json");
    b.metadata.tags = {core::types::SharedText(named("t", i % 5)), core::types::SharedText(named("t", i % 5)),
                       core::types::SharedText("all")};
    b.was_derived_from = {core::entities::EntityReference::by_hash(source(i % 6)),
                          core::entities::EntityReference::by_hash(source(i % 6))};
    all.push_back(b);
    ASSERT_TRUE(store.put(b, unlimited()));
  }
  auto expect_indexes_match = [&](const std::vector<Braid>& stored) {
    // The identifiers of the stored braids that `pred` accepts, in the
    // store's tie order (every braid here has the same time).
    auto ids_where = [&](auto pred) {
      std::vector<std::string> out;
      for (const auto& b : stored) {
        if (pred(b)) out.push_back(b.id.str());
      }
      if (this->rules.tie_order == StoreRules::TieOrder::Identifier) std::sort(out.begin(), out.end());
      return out;
    };
    for (int a = 0; a < 4; ++a) {
      const core::agents::Did agent(named("did:key:agent-", a));
      EXPECT_EQ(ids_of(store.by_agent(agent, unlimited()).value()),
                ids_where([&](const Braid& b) { return b.was_attributed_to == agent; }));
    }
    for (int k = 0; k < 6; ++k) {
      EXPECT_EQ(ids_of(store.derived_from(source(k), unlimited()).value()), ids_where([&](const Braid& b) {
                  return b.was_derived_from[0].get_if<core::entities::EntityReference::ByHash>()->data_hash ==
                         source(k);
                }));
    }
    for (const std::string tag : {"t0", "t3", "all"}) {
      const auto filter = make_filter([&](QueryFilter& f) { f.tag = tag; });
      EXPECT_EQ(ids_of(store.query(filter, QueryOrder::OldestFirst, unlimited())->braids),
                ids_where([&](const Braid& b) { return b.metadata.tags[0].str() == tag || tag == "all"; }));
    }
    const auto json = make_filter([&](QueryFilter& f) { f.mime_type = "application/json"; });
    EXPECT_EQ(store.count(json).value(), ids_where([](const Braid& b) { return b.mime_type.str() == "application/json"; }).size());
    for (const auto& b : stored) EXPECT_EQ(text_of(store.get_by_hash(b.data_hash, unlimited()).value()), text_of(b));
  };
  expect_indexes_match(all);
  std::vector<Braid> stored = all;
  for (std::size_t step = 0; !stored.empty(); ++step) {
    const std::size_t victim = (step * 17) % stored.size();
    ASSERT_TRUE(store.remove(stored[victim].id, unlimited()).value());
    EXPECT_FALSE(store.get_by_hash(stored[victim].data_hash, unlimited()).value().has_value());
    stored.erase(stored.begin() + static_cast<std::ptrdiff_t>(victim));
    if (step % 9 == 0) expect_indexes_match(stored);
  }
  expect_indexes_match(stored);
  EXPECT_EQ(store.count({}).value(), 0u);
}

// Threads racing to store the same identifier: exactly one wins where a
// duplicate is refused, all succeed where it replaces; one braid is stored
// either way, and a reader never sees the braid without its index entries.
TYPED_TEST_P(BraidStoreBehaviour, ConcurrentDuplicatePutsStoreExactlyOne) {
  const bool refuses = this->rules.duplicate_put == StoreRules::DuplicatePut::Refuse;
  for (int round = 0; round < this->rules.race_rounds; ++round) {
    auto owned = TypeParam::make();
    BraidStore& store = *owned;
    const Braid b = make_braid("race" + std::to_string(round));
    std::atomic<int> ok{0}, refused{0};
    std::atomic<bool> inconsistent{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        auto r = store.put(b, unlimited());
        (r ? ok : refused)++;
        if (!r && r.error().kind != StoreError::Kind::AlreadyExists) inconsistent = true;
      });
    }
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        if (store.get(b.id, unlimited()).value() && !store.get_by_hash(b.data_hash, unlimited()).value())
          inconsistent = true;
      }
    });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), refuses ? 1 : 4);
    EXPECT_EQ(refused.load(), refuses ? 3 : 0);
    EXPECT_FALSE(inconsistent.load());
    EXPECT_EQ(store.count({}).value(), 1u);
    if (!refuses) {
      EXPECT_EQ(ids_of(store.get_all_by_hash(b.data_hash, unlimited()).value()), ids_of({b}));
    }
  }
}

// The conditional changes, over every combination of a stored braid or none
// and a condition that accepts or refuses it: the answer, the terms the
// condition was shown (the stored braid's, read for the condition's
// reader), and what the store holds afterwards, by identifier, by content
// hash and by agent. A store that never replaces answers a duplicate
// put_if_replaceable with its put's AlreadyExists, the condition unasked
// (otherwise a braid its caller may not read would be answered differently
// from one it may).
TYPED_TEST_P(BraidStoreBehaviour, ConditionalChangesTestTheStoredBraid) {
  const core::agents::Did reader("did:key:asking");
  Braid old = make_braid("old", 1, 1, "did:key:old-owner");
  old.metadata.privacy.emplace();
  old.metadata.privacy->visibility = core::privacy::PrivacyLevel::Kind::Private;
  old.metadata.privacy->granted_access = {core::agents::Did("did:key:other"), reader};
  const AccessTerms old_terms{core::privacy::PrivacyLevel::Kind::Private, true};
  ASSERT_EQ(access_terms(old, &reader), old_terms);
  Braid fresh = make_braid("fresh", 2, 2, "did:key:new-owner");
  fresh.id = old.id;
  const bool replaces = this->rules.duplicate_put == StoreRules::DuplicatePut::Replace;
  enum class Op { RemoveIf, PutIfReplaceable };
  struct Case {
    Op op;
    bool stored, accept;
    // After the call: whether the old braid, and whether the fresh one, is stored.
    bool old_after, fresh_after;
  };
  const Case cases[] = {
      {Op::RemoveIf, false, true, false, false},
      {Op::RemoveIf, false, false, false, false},
      {Op::RemoveIf, true, true, false, false},
      {Op::RemoveIf, true, false, true, false},
      {Op::PutIfReplaceable, false, true, false, true},
      {Op::PutIfReplaceable, false, false, false, true},
      {Op::PutIfReplaceable, true, true, !replaces, replaces},
      {Op::PutIfReplaceable, true, false, true, false},
  };
  for (const auto& c : cases) {
    const std::string where = std::string(c.op == Op::RemoveIf ? "remove_if" : "put_if_replaceable") +
                              (c.stored ? " stored" : " absent") + (c.accept ? " accepted" : " refused");
    auto owned = TypeParam::make();
    BraidStore& store = *owned;
    if (c.stored) {
      ASSERT_TRUE(store.put(old, unlimited())) << where;
    }
    std::vector<AccessTerms> shown;
    const BraidCondition condition{reader, [&](const AccessTerms& t) {
                                     shown.push_back(t);
                                     return c.accept;
                                   }};
    if (c.op == Op::RemoveIf) {
      auto removed = store.remove_if(old.id, condition, unlimited());
      ASSERT_TRUE(removed.has_value()) << where;
      EXPECT_EQ(*removed, c.stored && c.accept) << where;
    } else {
      auto refused = store.put_if_replaceable(fresh, condition, unlimited());
      // A store that never replaces refuses every duplicate, as its put
      // does, whatever the condition would say.
      if (c.stored && !replaces) {
        ASSERT_FALSE(refused.has_value()) << where;
        EXPECT_EQ(refused.error().to_string(), "Braid already exists: " + old.id.str()) << where;
      } else {
        ASSERT_TRUE(refused.has_value()) << where;
        EXPECT_EQ(*refused, c.stored && !c.accept ? std::optional(old_terms) : std::nullopt) << where;
      }
    }
    // The condition sees the stored braid's terms, and only when there is
    // one that the change could touch.
    for (const auto& seen : shown) EXPECT_EQ(seen, old_terms) << where;
    EXPECT_EQ(!shown.empty(), c.stored && (c.op == Op::RemoveIf || replaces)) << where;
    const std::string expected = c.old_after ? text_of(old) : c.fresh_after ? text_of(fresh) : "none";
    EXPECT_EQ(text_of(store.get(old.id, unlimited()).value()), expected) << where;
    EXPECT_EQ(store.get_by_hash(old.data_hash, unlimited()).value().has_value(), c.old_after) << where;
    EXPECT_EQ(store.get_by_hash(fresh.data_hash, unlimited()).value().has_value(), c.fresh_after) << where;
    EXPECT_EQ(store.by_agent(old.was_attributed_to, unlimited()).value().size(), c.old_after ? 1u : 0u) << where;
    EXPECT_EQ(store.by_agent(fresh.was_attributed_to, unlimited()).value().size(), c.fresh_after ? 1u : 0u) << where;
    EXPECT_EQ(store.count({}).value(), c.old_after || c.fresh_after ? 1u : 0u) << where;
  }
}

// A caller's access test followed by a separate change lets a braid stored
// under the same identifier in between be removed or replaced by a caller
// that may not read it. An owner stores and removes its private braid under
// one identifier over and over while strangers, who may not read it, remove
// and store under that identifier with their access test as the condition:
// the owner must find its braid still stored each time it stored it.
TYPED_TEST_P(BraidStoreBehaviour, ConditionalChangesNeverTouchABraidTheConditionRefuses) {
  BraidStore& store = this->store();
  const core::agents::Did owner("did:key:owner"), stranger("did:key:stranger");
  Braid mine = make_braid("private", 1, 1, owner.str());
  mine.metadata.privacy.emplace();
  mine.metadata.privacy->visibility = core::privacy::PrivacyLevel::Kind::Private;
  Braid theirs = make_braid("theirs", 1, 1, stranger.str());
  theirs.id = mine.id;
  // What the stranger may read: a braid without privacy terms, or (for the
  // private braids here) one whose terms name the stranger.
  const BraidCondition stranger_may_read{stranger,
                                         [](const AccessTerms& t) { return !t.visibility || t.names_reader; }};
  // The owner's private braid, not the stranger's braid without terms.
  const BraidCondition is_mine{owner, [](const AccessTerms& t) {
                                 return t.visibility == core::privacy::PrivacyLevel::Kind::Private && t.names_reader;
                               }};
  const AccessTerms mine_to_stranger = access_terms(mine, &stranger);

  std::atomic<bool> owner_done{false};
  std::atomic<int> lost{0}, wrongly_refused{0}, failures{0}, stored_rounds{0};
  std::vector<std::thread> strangers;
  for (int t = 0; t < 2; ++t) {
    strangers.emplace_back([&, t] {
      while (!owner_done.load()) {
        if (t == 0) {
          if (!store.remove_if(mine.id, stranger_may_read, unlimited())) ++failures;
        } else {
          auto refused = store.put_if_replaceable(theirs, stranger_may_read, unlimited());
          // A duplicate of the stranger's own braid is refused by a store
          // that refuses duplicates; nothing else may fail.
          if (!refused && refused.error().kind != StoreError::Kind::AlreadyExists) ++failures;
          if (refused && *refused && **refused != mine_to_stranger) ++wrongly_refused;
        }
      }
    });
  }
  for (int round = 0; round < this->rules.conditional_race_rounds; ++round) {
    if (!store.remove(mine.id, unlimited())) ++failures;
    auto put = store.put(mine, unlimited());
    if (!put) {
      // The stranger's braid got there first, where duplicates are refused.
      if (put.error().kind != StoreError::Kind::AlreadyExists) ++failures;
      continue;
    }
    ++stored_rounds;
    auto still_mine = store.remove_if(mine.id, is_mine, unlimited());
    if (!still_mine) ++failures;
    else if (!*still_mine) ++lost;
  }
  owner_done = true;
  for (auto& t : strangers) t.join();
  EXPECT_EQ(lost.load(), 0) << "the private braid was removed or replaced by a caller that may not read it";
  EXPECT_EQ(wrongly_refused.load(), 0);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(stored_rounds.load(), 0);
}

// A store that keeps no activities refuses one as an internal error, never
// answering it as stored.
inline void expect_refused(const StoreResult<void>& put) {
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error().kind, StoreError::Kind::Internal);
}

TYPED_TEST_P(BraidStoreBehaviour, ActivitiesAreStoredAndLinkedToTheBraidsTheyUsed) {
  BraidStore& store = this->store();
  const core::types::BraidId used("urn:braid:input");
  auto activity = core::activities::Activity::builder(core::activities::ActivityType())
                      .uses(core::activities::UsedEntity{core::entities::EntityReference::ById{used}, {}, {}, {}})
                      .build();
  if (!this->rules.keeps_activities) {
    expect_refused(store.put_activity(activity));
    EXPECT_FALSE(store.get_activity(activity.id.str(), unlimited()).value().has_value());
    EXPECT_TRUE(store.activities_for_braid(used, unlimited()).value().empty());
    return;
  }
  ASSERT_TRUE(store.put_activity(activity));
  EXPECT_EQ(store.get_activity(activity.id.str(), unlimited()).value(), activity);
  EXPECT_EQ(store.activities_for_braid(used, unlimited()).value(), std::vector{activity});
  EXPECT_TRUE(store.activities_for_braid(core::types::BraidId("urn:braid:other"), unlimited()).value().empty());
}

// An activity stored again under its identifier replaces the old one, links
// included: it is listed for the braids it uses now and no longer for a
// braid only the old one used.
TYPED_TEST_P(BraidStoreBehaviour, ReplacedActivityIsListedOnlyForTheBraidsItUsesNow) {
  BraidStore& store = this->store();
  const core::types::BraidId kept("urn:braid:kept"), dropped("urn:braid:dropped"), added("urn:braid:added");
  auto uses = [](const core::types::BraidId& id) {
    return core::activities::UsedEntity{core::entities::EntityReference::ById{id}, {}, {}, {}};
  };
  auto first = core::activities::Activity::builder(core::activities::ActivityType()).uses(uses(kept)).uses(uses(dropped)).build();
  auto second = first;
  second.used = {uses(kept), uses(added)};
  if (!this->rules.keeps_activities) {
    expect_refused(store.put_activity(first));
    expect_refused(store.put_activity(second));
    EXPECT_FALSE(store.get_activity(first.id.str(), unlimited()).value().has_value());
    for (const auto& id : {kept, dropped, added})
      EXPECT_TRUE(store.activities_for_braid(id, unlimited()).value().empty());
    return;
  }
  ASSERT_TRUE(store.put_activity(first));
  ASSERT_TRUE(store.put_activity(second));
  EXPECT_EQ(store.get_activity(first.id.str(), unlimited()).value(), second);
  EXPECT_EQ(store.activities_for_braid(kept, unlimited()).value(), std::vector{second});
  EXPECT_EQ(store.activities_for_braid(added, unlimited()).value(), std::vector{second});
  EXPECT_TRUE(store.activities_for_braid(dropped, unlimited()).value().empty());
}

// The reads whose answers grow with the store and with what the caller asks,
// each over many braids that all match, with a limit far past them.
struct AllowanceRead {
  const char* name;
  StoreResult<std::vector<Braid>> (*run)(BraidStore&, core::memory::Allowance&);
};
inline const core::types::ContentHash kSharedHash{std::string("sha256:shared-content")};
inline const core::types::ContentHash kSourceHash{std::string("sha256:source")};
inline const AllowanceRead kAllowanceReads[] = {
    {"query",
     [](BraidStore& s, core::memory::Allowance& a) {
       QueryFilter f;
       f.limit = 100'000'000;
       return s.query(f, QueryOrder::NewestFirst, a).map([](QueryResult r) { return std::move(r.braids); });
     }},
    {"by_agent", [](BraidStore& s, core::memory::Allowance& a) { return s.by_agent(core::agents::Did("did:key:alice"), a); }},
    {"derived_from", [](BraidStore& s, core::memory::Allowance& a) { return s.derived_from(kSourceHash, a); }},
    {"get_all_by_hash", [](BraidStore& s, core::memory::Allowance& a) { return s.get_all_by_hash(kSharedHash, a); }},
};

// Many braids alike: one agent, one content hash, one source, and a
// description that makes each hold a few kilobytes.
inline std::vector<Braid> many_alike(int n) {
  std::vector<Braid> out;
  for (int i = 0; i < n; ++i) {
    Braid b = make_braid("alike" + std::to_string(i), static_cast<std::uint64_t>(i));
    b.id = core::types::BraidId("urn:braid:alike-" + std::to_string(i));
    b.data_hash = kSharedHash;
    b.was_derived_from = {core::entities::EntityReference::by_hash(kSourceHash)};
    b.metadata.description = core::types::SharedText(std::string(2000, 'd'));
    b.metadata.tags = {core::types::SharedText("tag-" + std::to_string(i))};
    out.push_back(std::move(b));
  }
  return out;
}

// What an answer holds: its storage and what each braid holds.
inline std::size_t answer_bytes(const std::vector<Braid>& braids, core::braid::Texts texts) {
  std::size_t n = core::memory::storage_bytes(braids);
  for (const auto& b : braids) n += core::braid::footprint(b, texts);
  return n;
}

// Reads that grow with what the caller asks built their whole answer before
// anything was charged: a query with a limit of 100000000 decoded (or
// copied) every match. Under an allowance each read takes what it keeps
// before keeping it, answers exactly what it answered before, keeps taken
// just what its answer holds, and stops with an error, having given back
// everything, when the allowance is spent.
TYPED_TEST_P(BraidStoreBehaviour, ReadsUnderAnAllowanceTakeWhatTheyKeepAndStopWhenItIsSpent) {
  BraidStore& store = this->store();
  for (const auto& b : many_alike(120)) ASSERT_TRUE(store.put(b, unlimited()));
  for (const auto& read : kAllowanceReads) {
    SCOPED_TRACE(read.name);
    core::memory::testing::LimitedAllowance counted;
    auto plain = read.run(store, unlimited());
    auto answer = read.run(store, counted);
    ASSERT_TRUE(plain.has_value()) << plain.error();
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(ids_of(*answer), ids_of(*plain));
    EXPECT_GE(answer->size(), 100u);
    EXPECT_FALSE(counted.refused());
    EXPECT_EQ(counted.taken(), answer_bytes(*answer, this->rules.answer_texts));

    core::memory::testing::LimitedAllowance small(counted.taken() / 3);
    auto refused = read.run(store, small);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), StoreError::budget_spent());
    EXPECT_TRUE(small.refused());
    EXPECT_LE(small.peak(), counted.taken() / 3);
    EXPECT_EQ(small.taken(), 0u);  // nothing answered: everything given back
    EXPECT_FALSE(small.over_returned());
  }
}

// A small page over a large store must take about the page: candidates
// pushed out of the selection give back what they held, so the scan never
// holds more than the page's candidates and the braid in hand.
TYPED_TEST_P(BraidStoreBehaviour, ASmallPageOverManyBraidsTakesAboutThePage) {
  BraidStore& store = this->store();
  const auto braids = many_alike(150);
  for (const auto& b : braids) ASSERT_TRUE(store.put(b, unlimited()));
  QueryFilter f;
  f.limit = 3;
  f.offset = 2;
  for (const auto order : {QueryOrder::NewestFirst, QueryOrder::OldestFirst}) {
    core::memory::testing::LimitedAllowance counted;
    auto page = store.query(f, order, counted);
    ASSERT_TRUE(page.has_value()) << page.error();
    EXPECT_EQ(ids_of(page->braids), ids_of(store.query(f, order, unlimited()).value().braids));
    EXPECT_EQ(page->total_count, 150u);
    const std::size_t answer = answer_bytes(page->braids, this->rules.answer_texts);
    EXPECT_EQ(counted.taken(), answer);
    // The five candidates the page reaches, their slots, and one record
    // being decoded under its count.
    const std::size_t one = core::braid::footprint(braids[0], core::braid::Texts::Owned);
    const std::size_t in_hand = core::braid::decoded_footprint(text_of(braids[0])).value();
    EXPECT_LE(counted.peak(), 6 * one + in_hand + 8 * (sizeof(Braid) + 64)) << "answer " << answer;
    EXPECT_LT(counted.peak(), 150 * one / 4);
    EXPECT_FALSE(counted.over_returned());
  }
}

// A single read answered a braid or an activity without taking anything for
// it: the decoded or copied value, held by the answer, was counted nowhere.
// Each read takes what its answer holds and leaves it taken; one that only
// lends (lend_by_hash) gives back what it made before it returns; and an
// allowance short of what a read needs is refused with budget_spent and
// nothing left taken.
struct SingleRead {
  const char* name;
  // Whether the store answers this read with a value at all.
  bool (*applies)(const StoreRules&);
  // Runs the read and answers what its answer holds (counted by `texts`),
  // 0 for a read whose answer is not kept.
  StoreResult<std::size_t> (*run)(BraidStore&, core::memory::Allowance&, core::braid::Texts);
  // What the read must make at least while it runs, besides what it keeps.
  std::size_t (*made)(const StoreRules&);
};

// The stored braid the single reads answer, the activity that used it, and
// a braid under its identifier whose put_if_replaceable is refused.
inline const Braid& read_target() {
  static const Braid b = [] {
    Braid made = make_braid("single-read");
    made.metadata.description = core::types::SharedText(std::string(3000, 'r'));
    made.metadata.tags = {core::types::SharedText("one"), core::types::SharedText("two")};
    return made;
  }();
  return b;
}
inline const core::activities::Activity& read_activity() {
  static const auto a =
      core::activities::Activity::builder(core::activities::ActivityType())
          .uses(core::activities::UsedEntity{core::entities::EntityReference::ById{read_target().id}, {}, {}, {}})
          .build();
  return a;
}
inline std::size_t held_by(const std::optional<Braid>& b, core::braid::Texts texts) {
  return b ? core::braid::footprint(*b, texts) : 0;
}
inline bool always(const StoreRules&) { return true; }
inline std::size_t nothing_more(const StoreRules&) { return 0; }

inline const SingleRead kSingleReads[] = {
    {"get", always,
     [](BraidStore& s, core::memory::Allowance& a, core::braid::Texts t) {
       return s.get(read_target().id, a).map([t](const std::optional<Braid>& b) { return held_by(b, t); });
     },
     nothing_more},
    {"get_by_hash", always,
     [](BraidStore& s, core::memory::Allowance& a, core::braid::Texts t) {
       return s.get_by_hash(read_target().data_hash, a).map([t](const std::optional<Braid>& b) {
         return held_by(b, t);
       });
     },
     nothing_more},
    // The braid is lent, not answered: a store that decodes it takes it
    // while it is lent; one that lends its own braid makes nothing.
    {"lend_by_hash", always,
     [](BraidStore& s, core::memory::Allowance& a, core::braid::Texts) {
       return s.lend_by_hash(read_target().data_hash, [](const Braid&) {}, a).map([](bool) { return std::size_t{0}; });
     },
     [](const StoreRules& r) {
       return r.answer_texts == core::braid::Texts::Owned ? core::braid::footprint(read_target(), r.answer_texts) : 0;
     }},
    // A refused put_if_replaceable answers the stored braid's terms, which
    // hold nothing: whatever it made to test them is given back (a store
    // that never replaces is never asked).
    {"put_if_replaceable refused",
     [](const StoreRules& r) { return r.duplicate_put == StoreRules::DuplicatePut::Replace; },
     [](BraidStore& s, core::memory::Allowance& a, core::braid::Texts) {
       Braid other = make_braid("other");
       other.id = read_target().id;  // the stored braid is tested, and refused
       const BraidCondition refuse{std::nullopt, [](const AccessTerms&) { return false; }};
       return s.put_if_replaceable(other, refuse, a).map([](const std::optional<AccessTerms>& terms) {
         // Not refused: a sum no answer holds, so that the test fails.
         return terms ? std::size_t{0} : std::numeric_limits<std::size_t>::max();
       });
     },
     nothing_more},
    {"get_activity", [](const StoreRules& r) { return r.keeps_activities; },
     [](BraidStore& s, core::memory::Allowance& a, core::braid::Texts t) {
       return s.get_activity(read_activity().id.str(), a).map([t](const std::optional<core::activities::Activity>& v) {
         return v ? core::braid::footprint(*v, t) : 0;
       });
     },
     nothing_more},
    {"activities_for_braid", [](const StoreRules& r) { return r.keeps_activities; },
     [](BraidStore& s, core::memory::Allowance& a, core::braid::Texts t) {
       return s.activities_for_braid(read_target().id, a).map([t](const std::vector<core::activities::Activity>& v) {
         return core::braid::footprint(v, t);
       });
     },
     nothing_more},
};

TYPED_TEST_P(BraidStoreBehaviour, SingleReadsTakeWhatTheyAnswerAndStopWhenItIsSpent) {
  BraidStore& store = this->store();
  ASSERT_TRUE(store.put(read_target(), unlimited()));
  if (this->rules.keeps_activities) {
    ASSERT_TRUE(store.put_activity(read_activity()));
  }
  for (const auto& read : kSingleReads) {
    if (!read.applies(this->rules)) continue;
    SCOPED_TRACE(read.name);
    core::memory::testing::LimitedAllowance counted;
    auto held = read.run(store, counted, this->rules.answer_texts);
    ASSERT_TRUE(held.has_value()) << held.error();
    EXPECT_EQ(counted.taken(), *held);  // the answer stays taken; nothing else does
    EXPECT_GE(counted.peak(), *held + read.made(this->rules));
    EXPECT_FALSE(counted.over_returned());
    if (counted.peak() == 0) continue;  // a read that makes nothing cannot be refused

    core::memory::testing::LimitedAllowance short_of(counted.peak() - 1);
    auto refused = read.run(store, short_of, this->rules.answer_texts);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), StoreError::budget_spent());
    EXPECT_TRUE(short_of.refused());
    EXPECT_EQ(short_of.taken(), 0u);
    EXPECT_FALSE(short_of.over_returned());
  }
}

// A write or removal that holds records while it runs (the persistent
// store's record text, the stored record it decoded to test or to remove
// its index rows, and now its index keys) counted none of them. Each change gives back everything
// it took once it returns; under an allowance short of what it holds it is
// refused with budget_spent before anything is committed, so the store is
// exactly as it was.
struct Change {
  const char* name;
  bool writes;  // a put, not a removal
  bool (*applies)(const StoreRules&);
  // Runs the change on a store that holds read_target(); answers whether
  // it went through.
  StoreResult<bool> (*run)(BraidStore&, core::memory::Allowance&);
  // After it went through: the text stored under read_target()'s
  // identifier, and how many braids are stored.
  std::string (*expected_at_target)();
  std::uint64_t count_after;
};

inline const Braid& change_fresh() {
  static const Braid b = [] {
    Braid made = make_braid("fresh", 2, 2, "did:key:bob");
    made.metadata.description = core::types::SharedText(std::string(2000, 'f'));
    return made;
  }();
  return b;
}
inline const Braid& change_replacement() {
  static const Braid b = [] {
    Braid made = change_fresh();
    made.id = read_target().id;
    return made;
  }();
  return b;
}
inline std::string target_text() { return text_of(read_target()); }
inline bool replaces(const StoreRules& r) { return r.duplicate_put == StoreRules::DuplicatePut::Replace; }

inline const Change kChanges[] = {
    {"put of a new braid", true, always,
     [](BraidStore& s, core::memory::Allowance& a) { return s.put(change_fresh(), a).map([] { return true; }); },
     target_text, 2},
    {"put over a stored braid", true, replaces,
     [](BraidStore& s, core::memory::Allowance& a) { return s.put(change_replacement(), a).map([] { return true; }); },
     [] { return text_of(change_replacement()); }, 1},
    {"put_if_replaceable of a new braid", true, always,
     [](BraidStore& s, core::memory::Allowance& a) {
       const BraidCondition accept{std::nullopt, [](const AccessTerms&) { return true; }};
       return s.put_if_replaceable(change_fresh(), accept, a).map([](const std::optional<AccessTerms>& r) {
         return !r;
       });
     },
     target_text, 2},
    {"put_if_replaceable accepted", true, replaces,
     [](BraidStore& s, core::memory::Allowance& a) {
       const BraidCondition accept{std::nullopt, [](const AccessTerms&) { return true; }};
       return s.put_if_replaceable(change_replacement(), accept, a).map([](const std::optional<AccessTerms>& r) {
         return !r;
       });
     },
     [] { return text_of(change_replacement()); }, 1},
    {"remove", false, always, [](BraidStore& s, core::memory::Allowance& a) { return s.remove(read_target().id, a); },
     [] { return std::string("none"); }, 0},
    {"remove_if accepted", false, always,
     [](BraidStore& s, core::memory::Allowance& a) {
       return s.remove_if(read_target().id, {std::nullopt, [](const AccessTerms&) { return true; }}, a);
     },
     [] { return std::string("none"); }, 0},
};

TYPED_TEST_P(BraidStoreBehaviour, ChangesGiveBackWhatTheyHoldAndChangeNothingWhenRefused) {
  for (const auto& change : kChanges) {
    if (!change.applies(this->rules)) continue;
    SCOPED_TRACE(change.name);
    const auto stored_target = [] {
      auto owned = TypeParam::make();
      EXPECT_TRUE(owned->put(read_target(), unlimited()));
      return owned;
    };
    auto store = stored_target();
    core::memory::testing::LimitedAllowance counted;
    auto done = change.run(*store, counted);
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_TRUE(*done);
    EXPECT_EQ(text_of(store->get(read_target().id, unlimited()).value()), change.expected_at_target());
    EXPECT_EQ(store->count({}).value(), change.count_after);
    EXPECT_EQ(counted.taken(), 0u);  // all it held went when it returned
    EXPECT_FALSE(counted.over_returned());
    EXPECT_EQ(counted.peak() > 0, change.writes && this->rules.writes_hold_records) << "peak " << counted.peak();
    if (counted.peak() == 0) continue;

    auto untouched = stored_target();
    core::memory::testing::LimitedAllowance short_of(counted.peak() - 1);
    auto refused = change.run(*untouched, short_of);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), StoreError::budget_spent());
    EXPECT_TRUE(short_of.refused());
    EXPECT_EQ(short_of.taken(), 0u);
    EXPECT_FALSE(short_of.over_returned());
    EXPECT_EQ(text_of(untouched->get(read_target().id, unlimited()).value()), target_text());
    EXPECT_FALSE(untouched->exists(change_fresh().id).value());
    EXPECT_EQ(untouched->count({}).value(), 1u);
  }
}

// One stored braid far larger than a reader's allowance both as a copy of
// what a store keeps and as decoded from its record: a free-form value of
// many empty lists, a few bytes of text each, which decode to a JSON value
// each (a store keeping values in memory shares that one with its reads),
// and many free-form keys, which each copy of the braid holds apart. The
// other braid is small, newer, by another agent, tagged, and derived from a
// source.
inline const Braid& big_braid() {
  static const Braid b = [] {
    Braid made = make_braid("big", 1, 1, "did:key:alice");
    std::string lists = "[";
    for (int i = 0; i < 100'000; ++i) lists += i == 0 ? "[]" : ",[]";
    lists += "]";
    made.metadata.custom["lists"] = nlohmann::json::parse(lists);
    for (int i = 0; i < 100'000; ++i) made.metadata.custom[fmt::format("a-free-form-key-{:06}", i)] = nullptr;
    return made;
  }();
  return b;
}
inline const Braid& beside_big() {
  static const Braid b = [] {
    Braid made = make_braid("beside", 5, 2, "did:key:bob");
    made.metadata.tags = {core::types::SharedText("beside")};
    made.was_derived_from = {core::entities::EntityReference::by_hash(kSourceHash)};
    return made;
  }();
  return b;
}
// The allowance each read below runs under, and what a read may hold for a
// while besides its answer (a page's slots, the record it decodes).
inline constexpr std::size_t kBesideBigAllowance = 256 * 1024;
inline constexpr std::size_t kBesideBigScratch = 32 * 1024;

inline void store_big_and_beside(BraidStore& store) {
  ASSERT_TRUE(store.put(big_braid(), unlimited()));
  ASSERT_TRUE(store.put(beside_big(), unlimited()));
  ASSERT_GT(core::braid::footprint(big_braid(), core::braid::Texts::Shared), 20 * kBesideBigAllowance);
  ASSERT_GT(core::braid::decoded_floor(big_braid()), 20 * kBesideBigAllowance);
}

// What a read answered: what its answer holds, and the identifiers it
// answers (a count's figure for a count).
struct BesideBigAnswer {
  std::size_t held = 0;
  std::vector<std::string> ids;
};
inline BesideBigAnswer answer_of(const std::vector<Braid>& braids, core::braid::Texts t) {
  return {answer_bytes(braids, t), ids_of(braids)};
}
inline BesideBigAnswer answer_of(const std::optional<Braid>& braid, core::braid::Texts t) {
  return {held_by(braid, t), braid ? std::vector{braid->id.str()} : std::vector<std::string>{}};
}
inline BesideBigAnswer answer_of(const QueryResult& page, core::braid::Texts t) {
  return answer_of(page.braids, t);
}
inline BesideBigAnswer count_answer(std::uint64_t n) { return {0, {std::to_string(n)}}; }

struct BesideBigRead {
  const char* name;
  // Whether its answer holds the big braid: then it is refused.
  bool answers_big;
  StoreResult<BesideBigAnswer> (*run)(BraidStore&, core::memory::Allowance&, core::braid::Texts);
  // What it answers when it is not refused.
  std::vector<std::string> expected;
};

inline QueryFilter limit_one(QueryFilter f = {}) {
  f.limit = 1;
  return f;
}

inline const BesideBigRead kBesideBigReads[] = {
    {"query for another braid's hash, limit 1", false,
     [](BraidStore& s, core::memory::Allowance& a, core::braid::Texts t) {
       const auto f = limit_one(make_filter([](QueryFilter& q) { q.data_hash = beside_big().data_hash; }));
       return s.query(f, QueryOrder::NewestFirst, a).map([t](const QueryResult& r) { return answer_of(r, t); });
     },
     {beside_big().id.str()}},
    {"query of every braid, newest first, limit 1", false,
     [](BraidStore& s, core::memory::Allowance& a, core::braid::Texts t) {
       return s.query(limit_one(), QueryOrder::NewestFirst, a).map([t](const QueryResult& r) { return answer_of(r, t); });
     },
     {beside_big().id.str()}},
    {"query by another braid's tag", false,
     [](BraidStore& s, core::memory::Allowance& a, core::braid::Texts t) {
       const auto f = make_filter([](QueryFilter& q) { q.tag = "beside"; });
       return s.query(f, QueryOrder::OldestFirst, a).map([t](const QueryResult& r) { return answer_of(r, t); });
     },
     {beside_big().id.str()}},
    {"get_by_hash of another braid", false,
     [](BraidStore& s, core::memory::Allowance& a, core::braid::Texts t) {
       return s.get_by_hash(beside_big().data_hash, a).map([t](const std::optional<Braid>& b) { return answer_of(b, t); });
     },
     {beside_big().id.str()}},
    {"get_all_by_hash of another braid", false,
     [](BraidStore& s, core::memory::Allowance& a, core::braid::Texts t) {
       return s.get_all_by_hash(beside_big().data_hash, a).map([t](const std::vector<Braid>& b) {
         return answer_of(b, t);
       });
     },
     {beside_big().id.str()}},
    {"count of every braid", false,
     [](BraidStore& s, core::memory::Allowance&, core::braid::Texts) { return s.count({}).map(count_answer); },
     {"2"}},
    {"count of another agent's braids", false,
     [](BraidStore& s, core::memory::Allowance&, core::braid::Texts) {
       return s.count(QueryFilter{}.with_agent(beside_big().was_attributed_to)).map(count_answer);
     },
     {"1"}},
    {"by_agent of another agent", false,
     [](BraidStore& s, core::memory::Allowance& a, core::braid::Texts t) {
       return s.by_agent(beside_big().was_attributed_to, a).map([t](const std::vector<Braid>& b) {
         return answer_of(b, t);
       });
     },
     {beside_big().id.str()}},
    {"derived_from a source only another braid names", false,
     [](BraidStore& s, core::memory::Allowance& a, core::braid::Texts t) {
       return s.derived_from(kSourceHash, a).map([t](const std::vector<Braid>& b) { return answer_of(b, t); });
     },
     {beside_big().id.str()}},
    {"get of the big braid", true,
     [](BraidStore& s, core::memory::Allowance& a, core::braid::Texts t) {
       return s.get(big_braid().id, a).map([t](const std::optional<Braid>& b) { return answer_of(b, t); });
     },
     {}},
    {"get_by_hash of the big braid", true,
     [](BraidStore& s, core::memory::Allowance& a, core::braid::Texts t) {
       return s.get_by_hash(big_braid().data_hash, a).map([t](const std::optional<Braid>& b) { return answer_of(b, t); });
     },
     {}},
    {"query of every braid, oldest first, limit 1", true,
     [](BraidStore& s, core::memory::Allowance& a, core::braid::Texts t) {
       return s.query(limit_one(), QueryOrder::OldestFirst, a).map([t](const QueryResult& r) { return answer_of(r, t); });
     },
     {}},
    {"by_agent of the big braid's agent", true,
     [](BraidStore& s, core::memory::Allowance& a, core::braid::Texts t) {
       return s.by_agent(big_braid().was_attributed_to, a).map([t](const std::vector<Braid>& b) {
         return answer_of(b, t);
       });
     },
     {}},
};

// Runs every read of kBesideBigReads on a store holding the two braids.
inline void expect_reads_beside_big(BraidStore& store, core::braid::Texts texts) {
  for (const auto& read : kBesideBigReads) {
    SCOPED_TRACE(read.name);
    core::memory::testing::LimitedAllowance small(kBesideBigAllowance);
    auto answer = read.run(store, small, texts);
    if (read.answers_big) {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error(), StoreError::budget_spent());
      EXPECT_TRUE(small.refused());
      EXPECT_EQ(small.taken(), 0u);
    } else {
      ASSERT_TRUE(answer.has_value()) << answer.error();
      EXPECT_EQ(answer->ids, read.expected);
      EXPECT_FALSE(small.refused());
      EXPECT_EQ(small.taken(), answer->held);  // the answer stays taken, nothing else
      EXPECT_LE(small.peak(), answer->held + kBesideBigScratch);
    }
    EXPECT_FALSE(small.over_returned());
  }
}

// A scan took a bound of every record it read, before its filter left the
// record out, and one refused bound ended the whole scan: a single stored
// braid whose decoded form outgrew the allowance (a free-form value of many
// empty lists) made every query, count and listing answer "busy" with the
// budget free. A read that leaves that braid out takes about what it
// answers; only a read that answers it is refused.
TYPED_TEST_P(BraidStoreBehaviour, ABraidTooLargeForTheAllowanceMakesOnlyTheReadsThatAnswerItBusy) {
  BraidStore& store = this->store();
  store_big_and_beside(store);
  expect_reads_beside_big(store, this->rules.answer_texts);
}

REGISTER_TYPED_TEST_SUITE_P(
    BraidStoreBehaviour, ReadsUnderAnAllowanceTakeWhatTheyKeepAndStopWhenItIsSpent,
    SingleReadsTakeWhatTheyAnswerAndStopWhenItIsSpent, ChangesGiveBackWhatTheyHoldAndChangeNothingWhenRefused,
    ASmallPageOverManyBraidsTakesAboutThePage, PutGetAndDuplicatePut, LendByHashLendsWhatGetByHashAnswers,
    DeleteAnswersWhetherABraidWasRemovedAndCleansTheIndexes, EqualKeysKeepTheTieOrderAcrossDeleteAndReput,
    OrdersSortByTheirKey, Paging, PagesAreSlicesOfTheFullStableSort, FilterCriteria, ByAgentAndDerivationIndex,
    IndexesStayExactAcrossRemovals, ConcurrentDuplicatePutsStoreExactlyOne, ConditionalChangesTestTheStoredBraid,
    ConditionalChangesNeverTouchABraidTheConditionRefuses, ActivitiesAreStoredAndLinkedToTheBraidsTheyUsed,
    ReplacedActivityIsListedOnlyForTheBraidsItUsesNow, ABraidTooLargeForTheAllowanceMakesOnlyTheReadsThatAnswerItBusy);

}  // namespace corvane::store::testing

#include "corvane-store-oskel/oskel_store.hpp"

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "braid_fixture.hpp"
#include "corvane-core/braid/braid_footprint.hpp"
#include "corvane-core/trace/capture.hpp"
#include "braid_store_behaviour.hpp"
#include "corvane-store-oskel/record_codec.hpp"
#include "corvane-store-oskel/tables.hpp"
#include "oskel/db/database.hpp"
#include "memory/limited_allowance.hpp"
#include "temp_dir.hpp"

namespace corvane::store {
namespace testing {

// Each store in a directory of its own, removed with the store.
class OwningStore final : public BraidStore {
 public:
  OwningStore() : store_(store_oskel::OskelStore::open({dir_.file("s.oskel")}).value()) {}
  using Braid = core::braid::Braid;
  using Allowance = core::memory::Allowance;
  StoreResult<void> put(const Braid& b, Allowance& a) override { return store_->put(b, a); }
  [[nodiscard]] std::size_t index_key_room(const Braid& b) const override { return store_->index_key_room(b); }
  StoreResult<std::optional<Braid>> get(const core::types::BraidId& id, Allowance& a) override {
    return store_->get(id, a);
  }
  StoreResult<std::optional<Braid>> get_by_hash(const core::types::ContentHash& h, Allowance& a) override {
    return store_->get_by_hash(h, a);
  }
  StoreResult<std::vector<Braid>> get_all_by_hash(const core::types::ContentHash& h, Allowance& a) override {
    return store_->get_all_by_hash(h, a);
  }
  StoreResult<bool> remove(const core::types::BraidId& id, Allowance& a) override { return store_->remove(id, a); }
  StoreResult<bool> exists(const core::types::BraidId& id) override { return store_->exists(id); }
  StoreResult<bool> remove_if(const core::types::BraidId& id, const BraidCondition& may_remove, Allowance& a) override {
    return store_->remove_if(id, may_remove, a);
  }
  StoreResult<std::optional<AccessTerms>> put_if_replaceable(const Braid& b, const BraidCondition& may_replace,
                                                             Allowance& a) override {
    return store_->put_if_replaceable(b, may_replace, a);
  }
  StoreResult<QueryResult> query(const QueryFilter& f, QueryOrder o, Allowance& a) override {
    return store_->query(f, o, a);
  }
  StoreResult<std::uint64_t> count(const QueryFilter& f) override { return store_->count(f); }
  StoreResult<std::uint64_t> stored_count() override { return store_->stored_count(); }
  StoreResult<std::vector<Braid>> by_agent(const core::agents::Did& agent, Allowance& a) override {
    return store_->by_agent(agent, a);
  }
  StoreResult<std::vector<Braid>> derived_from(const core::types::ContentHash& h, Allowance& a) override {
    return store_->derived_from(h, a);
  }
  StoreResult<void> put_activity(const core::activities::Activity& a) override { return store_->put_activity(a); }
  StoreResult<std::optional<core::activities::Activity>> get_activity(std::string_view id, Allowance& a) override {
    return store_->get_activity(id, a);
  }
  StoreResult<std::vector<core::activities::Activity>> activities_for_braid(const core::types::BraidId& id,
                                                                            Allowance& a) override {
    return store_->activities_for_braid(id, a);
  }

 private:
  store_oskel::testing::TempDir dir_;
  std::shared_ptr<store_oskel::OskelStore> store_;
};

struct OskelStoreMaker {
  static std::unique_ptr<BraidStore> make() { return std::make_unique<OwningStore>(); }
  // A put replaces, ties come in identifier order, the MIME type matches
  // exactly and activities are not kept; every put and every new store is a
  // durable commit, so the race runs fewer rounds.
  static constexpr StoreRules rules{.duplicate_put = StoreRules::DuplicatePut::Replace,
                                    .tie_order = StoreRules::TieOrder::Identifier,
                                    .mime_match = MimeRule::Exact,
                                    .keeps_activities = false,
                                    .race_rounds = 10,
                                    .conditional_race_rounds = 150,
                                    .default_limit = 100,
                                    .answer_texts = core::braid::Texts::Owned,
                                    .writes_hold_records = true};
};

INSTANTIATE_TYPED_TEST_SUITE_P(Oskel, BraidStoreBehaviour, ::testing::Types<OskelStoreMaker>);

}  // namespace testing
}  // namespace corvane::store

namespace corvane::store_oskel {
namespace {

using core::braid::Braid;
using core::memory::unlimited;
using store::QueryFilter;
using store::QueryOrder;
using store::testing::ids_of;
using store::testing::make_braid;
using store::testing::make_filter;
using store::testing::text_of;
using testing::TempDir;

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Every key and value of one table of the store, as texts.
std::vector<std::pair<std::string, std::string>> rows_of(const OskelStore& store,
                                                         const oskel::TableDefinition<Bytes, Bytes>& def) {
  std::vector<std::pair<std::string, std::string>> out;
  auto txn = store.database()->begin_read();
  auto table = txn->open_table(def);
  EXPECT_TRUE(table.has_value());
  auto range = table->range_all();
  while (auto item = range->next()) {
    const auto k = (*item)->first.bytes(), v = (*item)->second.bytes();
    out.emplace_back(std::string(k.begin(), k.end()), std::string(v.begin(), v.end()));
  }
  return out;
}

std::vector<std::string> by_hash_of(const OskelStore& store, std::string_view hash) {
  std::vector<std::string> out;
  auto txn = store.database()->begin_read();
  auto table = txn->open_multimap_table(kByHash);
  auto values = table->get(bytes_of(hash));
  while (auto v = values->next()) {
    const auto b = (*v)->bytes();
    out.emplace_back(b.begin(), b.end());
  }
  return out;
}

// Writes `value` as the record of `id`, bypassing the store.
void write_raw_record(const OskelStore& store, std::string_view id, std::string_view value) {
  auto txn = store.database()->begin_write();
  ASSERT_TRUE(txn.has_value());
  {
    auto braids = txn->open_table(kBraids);
    ASSERT_TRUE(braids->insert(bytes_of(id), bytes_of(value)).has_value());
  }
  ASSERT_TRUE(std::move(*txn).commit().has_value());
}

std::shared_ptr<OskelStore> open_at(const std::string& path) {
  auto s = OskelStore::open({path});
  EXPECT_TRUE(s.has_value()) << s.error().to_string();
  return s ? *s : nullptr;
}

TEST(OskelOpen, CreatesPrivateDirectoriesAndFileAndKeepsBraidsAcrossReopen) {
  TempDir dir;
  const auto path = dir.path() / "data" / "deeper" / "corvane.oskel";
  const Braid a = make_braid("a");
  {
    auto store = open_at(path.string());
    ASSERT_TRUE(store);
    EXPECT_EQ(mode_of(dir.path() / "data"), 0700u);
    EXPECT_EQ(mode_of(path.parent_path()), 0700u);
    EXPECT_EQ(mode_of(path), 0600u);
    // A new file holds the six tables, all empty.
    for (const auto* def : {&kBraids, &kByAgent, &kByTime, &kByTag, &kActivities}) {
      EXPECT_TRUE(rows_of(*store, *def).empty()) << def->name;
    }
    ASSERT_TRUE(store->put(a, unlimited()));
  }
  auto again = open_at(path.string());
  ASSERT_TRUE(again);
  EXPECT_EQ(text_of(again->get(a.id, unlimited()).value()), text_of(a));
  EXPECT_EQ(text_of(again->get_by_hash(a.data_hash, unlimited()).value()), text_of(a));
  EXPECT_TRUE(rows_of(*again, kActivities).empty());
}

// The service gives the engine caches sized by its memory budget, far
// smaller than the engine's own defaults and than what it stores: every
// braid must still be written, found by its indexes and read back, also
// after a reopen.
TEST(OskelOpen, CachesFarSmallerThanTheStoreKeepEveryBraid) {
  TempDir dir;
  OskelConfig config{dir.file("small.oskel")};
  config.read_cache_bytes = 8 * 1024;
  config.write_buffer_bytes = 4 * 1024;
  constexpr int kBraids = 200;
  std::vector<Braid> braids;
  for (int i = 0; i < kBraids; ++i) braids.push_back(make_braid("small-cache-" + std::to_string(i), 1 + i));
  const auto check = [&](OskelStore& store) {
    ASSERT_EQ(store.stored_count().value(), kBraids);
    for (const Braid& b : braids) {
      const auto read = store.get(b.id, unlimited());
      ASSERT_TRUE(read && *read) << b.id.view();
      EXPECT_EQ(text_of(**read), text_of(b));
      EXPECT_EQ(text_of(store.get_by_hash(b.data_hash, unlimited()).value().value()), text_of(b));
    }
  };
  {
    auto store = OskelStore::open(config);
    ASSERT_TRUE(store);
    for (const Braid& b : braids) ASSERT_TRUE((*store)->put(b, unlimited()));
    check(**store);
  }
  auto again = OskelStore::open(config);
  ASSERT_TRUE(again);
  check(**again);
}

TEST(OskelOpen, RefusesASecondHolderAndAParentThatIsAFile) {
  TempDir dir;
  const std::string path = dir.file("held.oskel");
  auto first = open_at(path);
  ASSERT_TRUE(first);
  auto second = OskelStore::open({path});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().to_string(), "Database open error: " + path + ": Database already open. Cannot acquire lock.");
  EXPECT_EQ(second.error().to_store_error().to_string(),
            "Internal error: Database open error: " + path + ": Database already open. Cannot acquire lock.");

  std::ofstream(dir.file("plain")) << "not a directory";
  for (const std::string& bad : {dir.file("plain") + "/db.oskel", dir.file("plain") + "/sub/db.oskel"}) {
    auto failed = OskelStore::open({bad});
    ASSERT_FALSE(failed.has_value()) << bad;
    EXPECT_EQ(failed.error().kind, OskelError::Kind::DatabaseOpen);
    EXPECT_THAT(failed.error().to_string(),
                ::testing::StartsWith("Database open error: Failed to create database directory: "));
    EXPECT_GT(failed.error().to_string().size(), std::string("Database open error: Failed to create database directory: ").size());
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("plain") + "/db.oskel"));
}

TEST(OskelOpen, ATableOfAnotherKindOrTypeIsAReadError) {
  TempDir dir;
  struct Case {
    const char* name;
    std::function<void(oskel::WriteTransaction&)> make;
  };
  const Case cases[] = {
      {"braids as a multimap",
       [](oskel::WriteTransaction& t) {
         ASSERT_TRUE(t.open_multimap_table(oskel::MultimapTableDefinition<Bytes, Bytes>{"braids"}).has_value());
       }},
      {"by_hash as a table",
       [](oskel::WriteTransaction& t) {
         ASSERT_TRUE(t.open_table(oskel::TableDefinition<Bytes, Bytes>{"by_hash"}).has_value());
       }},
      {"braids of other types",
       [](oskel::WriteTransaction& t) {
         ASSERT_TRUE(t.open_table(oskel::TableDefinition<std::uint64_t, std::uint64_t>{"braids"}).has_value());
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = dir.file(std::to_string(n++) + ".oskel");
    {
      auto db = oskel::db::Database::create(path);
      ASSERT_TRUE(db.has_value());
      auto txn = db->begin_write();
      c.make(*txn);
      ASSERT_TRUE(std::move(*txn).commit().has_value());
    }
    auto opened = OskelStore::open({path});
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_EQ(opened.error().kind, OskelError::Kind::Read) << c.name;
    EXPECT_THAT(opened.error().to_store_error().to_string(), ::testing::StartsWith("Internal error: Read error: "));
  }
}

TEST(OskelErrors, ConvertIntoStoreErrors) {
  // Plain texts in the table: an array of aggregates holding strings trips a
  // false "maybe uninitialized" of g++ 12 at -O3.
  const struct {
    OskelError::Kind kind;
    const char* text;
    const char* display;
    const char* store;
  } cases[] = {
      {OskelError::Kind::NotFound, "abc", "Record not found: abc", "Braid not found: abc"},
      {OskelError::Kind::Read, "t", "Read error: t", "Internal error: Read error: t"},
      {OskelError::Kind::Write, "t", "Write error: t", "Internal error: Write error: t"},
      {OskelError::Kind::Delete, "t", "Delete error: t", "Internal error: Delete error: t"},
      {OskelError::Kind::Serialization, "t", "Serialization error: t", "Internal error: Serialization error: t"},
      {OskelError::Kind::Transaction, "t", "Transaction error: t", "Internal error: Transaction error: t"},
      {OskelError::Kind::DatabaseOpen, "t", "Database open error: t", "Internal error: Database open error: t"},
  };
  for (const auto& c : cases) {
    const OskelError error{c.kind, c.text};
    EXPECT_EQ(error.to_string(), c.display);
    EXPECT_EQ(error.to_store_error().to_string(), c.store);
  }
  EXPECT_EQ(OskelError({OskelError::Kind::NotFound, "abc"}).to_store_error().kind, store::StoreError::Kind::NotFound);
}

// An engine error reaching the store through the engine's single error type
// must keep its own text and come out as a Read error, whatever its kind.
TEST(OskelErrors, EngineErrorsConvertByTheirKindKeepingTheirText) {
  const oskel::StorageError corrupted = oskel::StorageError::corrupted("bad page");
  const oskel::DatabaseError locked = oskel::DatabaseError::database_already_open();
  const struct {
    OskelError made;
    OskelError::Kind kind;
    std::string text;
  } cases[] = {
      {OskelError::from(oskel::Error(locked)), OskelError::Kind::Read, locked.to_string()},
      {OskelError::from(oskel::Error(oskel::CommitError(corrupted))), OskelError::Kind::Read, corrupted.to_string()},
      {OskelError::from(oskel::Error(corrupted)), OskelError::Kind::Read, corrupted.to_string()},
      {OskelError::from(locked), OskelError::Kind::DatabaseOpen, locked.to_string()},
      {OskelError::from(oskel::CommitError(corrupted)), OskelError::Kind::Transaction, corrupted.to_string()},
      {OskelError::from(corrupted), OskelError::Kind::Read, corrupted.to_string()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.made.kind, c.kind) << c.text;
    EXPECT_EQ(c.made.text, c.text);
    EXPECT_EQ(c.made.to_store_error().kind, store::StoreError::Kind::Internal);
  }
  EXPECT_EQ(OskelError::from(oskel::Error(locked)).to_store_error().to_string(),
            "Internal error: Read error: Database already open. Cannot acquire lock.");
}

TEST(OskelRecords, DecodeOneDocumentFollowedOnlyByWhiteSpace) {
  const Braid a = make_braid("a");
  const std::string record = serialize_braid(a, unlimited()).value();
  EXPECT_EQ(record.find_first_of(" \n"), std::string::npos);
  for (const std::string& tail : {std::string(), std::string("\n"), std::string(" \t\r\n")}) {
    auto back = deserialize_braid(bytes_of(record + tail));
    ASSERT_TRUE(back.has_value()) << tail;
    EXPECT_EQ(text_of(*back), text_of(a));
  }
  for (const std::string& bad : {record + "x", record + "{}", std::string("{"), std::string("")}) {
    auto failed = deserialize_braid(bytes_of(bad));
    ASSERT_FALSE(failed.has_value()) << bad;
    EXPECT_EQ(failed.error().kind, OskelError::Kind::Serialization);
  }
}

TEST(OskelRecords, IndexKeysAreBuiltFromTheBraid) {
  Braid b = make_braid("x", 42, 1, "did:key:abc");
  b.id = core::types::BraidId("urn:braid:x");
  b.metadata.tags = {core::types::SharedText("a"), core::types::SharedText("b"), core::types::SharedText("a")};
  EXPECT_EQ(agent_key(b), "did:key:abc:urn:braid:x");
  EXPECT_EQ(time_key(b), "42:urn:braid:x");
  const struct {
    std::uint64_t time;
    std::string key;
  } times[] = {{0, "0:urn:braid:x"},
               {5, "5:urn:braid:x"},
               {1000000000000000000ULL, "1000000000000000000:urn:braid:x"},
               {10000000000000000000ULL, "10000000000000000000:urn:braid:x"}};
  for (const auto& t : times) {
    b.generated_at_time = core::types::Timestamp(t.time);
    EXPECT_EQ(time_key(b), t.key);
  }
  b.generated_at_time = core::types::Timestamp(42);

  TempDir dir;
  auto store = open_at(dir.file("k.oskel"));
  ASSERT_TRUE(store->put(b, unlimited()));
  using Rows = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(rows_of(*store, kByAgent), (Rows{{"did:key:abc:urn:braid:x", "urn:braid:x"}}));
  EXPECT_EQ(rows_of(*store, kByTime), (Rows{{"42:urn:braid:x", "urn:braid:x"}}));
  EXPECT_EQ(rows_of(*store, kByTag), (Rows{{"a:urn:braid:x", "urn:braid:x"}, {"b:urn:braid:x", "urn:braid:x"}}));
  EXPECT_EQ(by_hash_of(*store, b.data_hash.view()), std::vector<std::string>{"urn:braid:x"});
  EXPECT_EQ(rows_of(*store, kBraids), (Rows{{"urn:braid:x", serialize_braid(b, unlimited()).value()}}));

  // Deleting it leaves no row behind.
  ASSERT_TRUE(store->remove(b.id, unlimited()).value());
  for (const auto* def : {&kBraids, &kByAgent, &kByTime, &kByTag}) EXPECT_TRUE(rows_of(*store, *def).empty());
  EXPECT_TRUE(by_hash_of(*store, b.data_hash.view()).empty());
}

// A braid stored again under its identifier with another content hash,
// agent, time and tags: the old braid's index rows must go with it, or
// get_by_hash of the old hash would still name the identifier.
TEST(OskelWrites, ReplacingPutLeavesNoStaleIndexRow) {
  TempDir dir;
  auto store = open_at(dir.file("r.oskel"));
  Braid first = make_braid("first", 10, 1, "did:key:old");
  first.metadata.tags = {core::types::SharedText("old-tag")};
  Braid second = make_braid("second", 20, 2, "did:key:new");
  second.id = first.id;
  second.metadata.tags = {core::types::SharedText("new-tag")};
  ASSERT_TRUE(store->put(first, unlimited()));
  ASSERT_TRUE(store->put(first, unlimited()));  // the same braid again is no error
  ASSERT_TRUE(store->put(second, unlimited()));
  EXPECT_EQ(text_of(store->get(first.id, unlimited()).value()), text_of(second));
  EXPECT_FALSE(store->get_by_hash(first.data_hash, unlimited()).value().has_value());
  EXPECT_EQ(text_of(store->get_by_hash(second.data_hash, unlimited()).value()), text_of(second));
  EXPECT_TRUE(store->get_all_by_hash(first.data_hash, unlimited()).value().empty());
  using Rows = std::vector<std::pair<std::string, std::string>>;
  const std::string id = first.id.str();
  EXPECT_EQ(rows_of(*store, kByAgent), (Rows{{"did:key:new:" + id, id}}));
  EXPECT_EQ(rows_of(*store, kByTime), (Rows{{"20:" + id, id}}));
  EXPECT_EQ(rows_of(*store, kByTag), (Rows{{"new-tag:" + id, id}}));
  EXPECT_EQ(store->count({}).value(), 1u);
}

// Racing puts of one braid all succeed (a put replaces), one record stays,
// and a reader never sees the record without its by-hash row.
TEST(OskelWrites, ConcurrentPutsOfOneBraidStoreOneRecord) {
  TempDir dir;
  auto store = open_at(dir.file("c.oskel"));
  for (int round = 0; round < 5; ++round) {
    const Braid b = make_braid("race" + std::to_string(round));
    std::atomic<int> ok{0};
    std::atomic<bool> inconsistent{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&] { ok += store->put(b, unlimited()).has_value() ? 1 : 0; });
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        if (store->get(b.id, unlimited()).value() && !store->get_by_hash(b.data_hash, unlimited()).value())
          inconsistent = true;
      }
    });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 4);
    EXPECT_FALSE(inconsistent.load());
    EXPECT_EQ(by_hash_of(*store, b.data_hash.view()).size(), 1u);
  }
  EXPECT_EQ(store->count({}).value(), 5u);
}

TEST(OskelReads, UndecodableRecordsFailGetAndAreSkippedWithAWarningByQueries) {
  TempDir dir;
  auto store = open_at(dir.file("u.oskel"));
  const Braid good = make_braid("good");
  ASSERT_TRUE(store->put(good, unlimited()));
  write_raw_record(*store, "urn:braid:broken", "{\"not\":\"a braid\"}");

  std::ostringstream log;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("capture", sink));
  auto broken = store->get(core::types::BraidId("urn:braid:broken"), unlimited());
  auto page = store->query({}, QueryOrder::NewestFirst, unlimited());
  auto counted = store->count({});
  auto stored = store->stored_count();
  spdlog::set_default_logger(previous);

  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind, store::StoreError::Kind::Internal);
  EXPECT_THAT(broken.error().to_string(), ::testing::StartsWith("Internal error: Serialization error: "));
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(ids_of(page->braids), ids_of({good}));
  EXPECT_EQ(page->total_count, 1u);
  EXPECT_EQ(counted.value(), 1u);
  // The cheap count reads the table's length: the broken record is a row.
  EXPECT_EQ(stored.value(), 2u);
  EXPECT_THAT(log.str(), ::testing::HasSubstr("urn:braid:broken"));
  EXPECT_THAT(log.str(), ::testing::HasSubstr("[warning]"));
  // Removing it answers the same error and changes nothing.
  EXPECT_FALSE(store->remove(core::types::BraidId("urn:braid:broken"), unlimited()).has_value());
}

// A record that does not decode cannot be shown to a condition: a
// conditional change that went ahead anyway would remove or replace a braid
// its caller was never allowed to see. Both answer get's error, never ask
// the condition, and leave the record as it was.
TEST(OskelWrites, ConditionalChangesLeaveAnUndecodableRecordAlone) {
  TempDir dir;
  auto store = open_at(dir.file("c.oskel"));
  const std::string broken_text = "{\"not\":\"a braid\"}";
  write_raw_record(*store, "urn:braid:broken", broken_text);
  Braid fresh = make_braid("fresh");
  fresh.id = core::types::BraidId("urn:braid:broken");
  int asked = 0;
  const store::BraidCondition accept_all{std::nullopt, [&](const store::AccessTerms&) { return ++asked > 0; }};

  auto removed = store->remove_if(fresh.id, accept_all, unlimited());
  auto replaced = store->put_if_replaceable(fresh, accept_all, unlimited());
  ASSERT_FALSE(removed.has_value());
  ASSERT_FALSE(replaced.has_value());
  for (const auto& error : {removed.error(), replaced.error()}) {
    EXPECT_THAT(error.to_string(), ::testing::StartsWith("Internal error: Serialization error: "));
  }
  EXPECT_EQ(asked, 0);
  EXPECT_THAT(rows_of(*store, kBraids), ::testing::ElementsAre(std::pair{fresh.id.str(), broken_text}));
  EXPECT_FALSE(store->get_by_hash(fresh.data_hash, unlimited()).value().has_value());
}

// A stored braid whose decoded form outgrew a reader's allowance made every
// scan answer "busy", and it stays in the file: after the store is closed
// and opened again, the reads that leave it out still take about what they
// answer, and only those that answer it are refused.
TEST(OskelReads, ABraidTooLargeForTheAllowanceStaysHarmlessAcrossReopen) {
  TempDir dir;
  const std::string path = dir.file("big.oskel");
  {
    auto store = open_at(path);
    ASSERT_NO_FATAL_FAILURE(store::testing::store_big_and_beside(*store));
  }
  auto reopened = open_at(path);
  store::testing::expect_reads_beside_big(*reopened, core::braid::Texts::Owned);
}

// A braid whose decoded form outgrew the allowance of the call that removes
// or replaces it (stored under a larger memory budget, the store opened
// again under a smaller one) could never be removed or replaced: the change
// decoded it first, to test it and to find its index rows, and was refused
// for memory every time. Nor could one with a single tag or agent larger
// than the allowance: the change built each index key whole, and decoded
// an escaped text whole, from the allowance. A change now reads only the
// record's access terms and index texts, lent by the engine, and finds
// each index row by its text read in pieces: under an allowance far
// smaller than the braid or any of its texts, a condition that refuses it
// changes nothing, and a change that goes through leaves no index row of
// it behind; each gives back all it took, and a removal takes nothing.
TEST(OskelWrites, ABraidTooLargeToReadBackIsStillRemovedOrReplaced) {
  constexpr std::size_t kAllowance = 8 * 1024;
  const core::agents::Did stranger("did:key:carol");
  const auto private_to_owner = [&](Braid b) {
    b.metadata.privacy.emplace();
    b.metadata.privacy->visibility = core::privacy::PrivacyLevel::Kind::Private;
    return b;
  };
  // Many tags, one of them past the record probe's scratch; a free-form
  // value of nested empty lists; one tag, or the agent, ten times the
  // allowance, without escapes or with one.
  const std::string bob = "did:key:bob";
  Braid tagged = make_braid("tagged", 7, 1, bob);
  for (int i = 0; i < 2'000; ++i) tagged.metadata.tags.emplace_back("tag" + std::to_string(i));
  tagged.metadata.tags.emplace_back(std::string(1100, '"') + "end");
  Braid nested = make_braid("nested", 8, 1, bob);
  nested.metadata.tags = {core::types::SharedText("x")};
  nlohmann::json lists = nlohmann::json::array();
  for (int i = 0; i < 20'000; ++i) lists.push_back(nlohmann::json::array());
  nested.metadata.custom["lists"] = std::move(lists);
  const std::string huge_plain(10 * kAllowance, 'h'), huge_escaped = "\n" + huge_plain;
  const auto one_tag = [&](const std::string& name, const std::string& tag) {
    Braid b = make_braid(name, 6, 1, bob);
    b.metadata.tags = {core::types::SharedText("a"), core::types::SharedText(tag), core::types::SharedText("z")};
    return b;
  };
  const Braid bigs[] = {private_to_owner(std::move(tagged)),
                        private_to_owner(std::move(nested)),
                        private_to_owner(one_tag("huge-tag", huge_plain)),
                        private_to_owner(one_tag("huge-escaped-tag", huge_escaped)),
                        private_to_owner(make_braid("huge-agent", 5, 1, "did:key:" + huge_plain)),
                        private_to_owner(make_braid("huge-escaped-agent", 5, 1, "did:key:" + huge_escaped))};

  using store::AccessTerms;
  const auto readable_by = [](const core::agents::Did& reader) {
    return store::BraidCondition{reader, [](const AccessTerms& t) { return t.names_reader; }};
  };
  enum class Op { Remove, RemoveIf, Put, PutIfReplaceable };
  using Rows = std::vector<std::pair<std::string, std::string>>;
  for (const Braid& big : bigs) {
    const std::string record = serialize_braid(big, unlimited()).value();
    ASSERT_GT(core::braid::decoded_footprint(record).value(), 10 * kAllowance);
    const core::agents::Did& owner = big.was_attributed_to;
    Braid replacement = make_braid("replacement", 9, 1, bob);
    replacement.id = big.id;
    replacement.metadata.tags = {core::types::SharedText("new")};
    const std::string id = big.id.str();
    for (const Op op : {Op::Remove, Op::RemoveIf, Op::Put, Op::PutIfReplaceable}) {
      SCOPED_TRACE(big.id.str() + ", " + std::to_string(big.metadata.tags.size()) + " tags, agent of " +
                   std::to_string(owner.view().size()) + ", op " + std::to_string(static_cast<int>(op)));
      TempDir dir;
      const std::string path = dir.file("big.oskel");
      std::size_t tag_rows = 0;
      {
        auto store = open_at(path);
        ASSERT_TRUE(store->put(big, unlimited()));
        tag_rows = rows_of(*store, kByTag).size();
      }
      auto store = open_at(path);
      // The braid cannot be read back within the allowance.
      core::memory::testing::LimitedAllowance reading(kAllowance);
      auto read = store->get(big.id, reading);
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), store::StoreError::budget_spent());

      // A stranger's changes are refused by its terms, and change nothing.
      core::memory::testing::LimitedAllowance refused(kAllowance);
      EXPECT_EQ(store->remove_if(big.id, readable_by(stranger), refused).value_or(true), false);
      EXPECT_EQ(store->put_if_replaceable(replacement, readable_by(stranger), refused).value(),
                std::optional(AccessTerms{core::privacy::PrivacyLevel::Kind::Private, false}));
      EXPECT_EQ(refused.taken(), 0u);
      EXPECT_EQ(rows_of(*store, kBraids), (Rows{{id, record}}));
      EXPECT_EQ(rows_of(*store, kByTag).size(), tag_rows);
      EXPECT_EQ(rows_of(*store, kByAgent), (Rows{{owner.str() + ":" + id, id}}));
      EXPECT_EQ(by_hash_of(*store, big.data_hash.view()), std::vector<std::string>{id});

      core::memory::testing::LimitedAllowance counted(kAllowance);
      const bool replaces = op == Op::Put || op == Op::PutIfReplaceable;
      switch (op) {
        case Op::Remove:
          EXPECT_EQ(store->remove(big.id, counted).value_or(false), true);
          break;
        case Op::RemoveIf:
          EXPECT_EQ(store->remove_if(big.id, readable_by(owner), counted).value_or(false), true);
          break;
        case Op::Put:
          EXPECT_TRUE(store->put(replacement, counted).has_value());
          break;
        case Op::PutIfReplaceable:
          EXPECT_EQ(store->put_if_replaceable(replacement, readable_by(owner), counted).value(),
                    std::optional<AccessTerms>());
          break;
      }
      EXPECT_FALSE(counted.refused());
      EXPECT_EQ(counted.taken(), 0u);
      EXPECT_FALSE(counted.over_returned());
      if (replaces) {
        EXPECT_EQ(rows_of(*store, kBraids), (Rows{{id, serialize_braid(replacement, unlimited()).value()}}));
        EXPECT_EQ(rows_of(*store, kByTag), (Rows{{"new:" + id, id}}));
        EXPECT_EQ(rows_of(*store, kByTime), (Rows{{"9:" + id, id}}));
        EXPECT_EQ(rows_of(*store, kByAgent), (Rows{{bob + ":" + id, id}}));
        EXPECT_TRUE(by_hash_of(*store, big.data_hash.view()).empty());
        EXPECT_EQ(by_hash_of(*store, replacement.data_hash.view()), std::vector<std::string>{id});
      } else {
        EXPECT_EQ(counted.peak(), 0u);  // a removal copies nothing
        for (const auto* def : {&kBraids, &kByAgent, &kByTime, &kByTag}) EXPECT_TRUE(rows_of(*store, *def).empty());
        EXPECT_TRUE(by_hash_of(*store, big.data_hash.view()).empty());
      }
    }
  }
}

// This store's rules for ties, MIME types, paging and agent listings.
TEST(OskelReads, QueriesFollowTheStoresOwnOrderAndPagingRules) {
  TempDir dir;
  auto store = open_at(dir.file("q.oskel"));
  // Equal keys come in identifier byte order, in every order, whatever the
  // order of storing.
  Braid b = make_braid("tie-b", 7, 7, "did:key:t", "application/x-tie");
  Braid a = make_braid("tie-a", 7, 7, "did:key:t", "application/x-tie");
  a.id = core::types::BraidId("urn:braid:tie:a");
  b.id = core::types::BraidId("urn:braid:tie:b");
  ASSERT_TRUE(store->put(b, unlimited()));
  ASSERT_TRUE(store->put(a, unlimited()));
  for (auto order : {QueryOrder::NewestFirst, QueryOrder::OldestFirst, QueryOrder::LargestFirst,
                     QueryOrder::SmallestFirst}) {
    EXPECT_EQ(ids_of(store->query({}, order, unlimited())->braids), ids_of({a, b})) << static_cast<int>(order);
  }
  // The MIME type matches exactly.
  Braid charset = make_braid("charset", 1, 1, "did:key:m", "text/plain; charset=utf-8");
  Braid upper = make_braid("upper", 1, 1, "did:key:m", "TEXT/PLAIN");
  Braid plain = make_braid("plain", 1, 1, "did:key:m", "text/plain");
  for (const auto& x : {charset, upper, plain}) ASSERT_TRUE(store->put(x, unlimited()));
  const auto mime = [](std::string m) { return make_filter([&](QueryFilter& f) { f.mime_type = m; }); };
  EXPECT_EQ(ids_of(store->query(mime("text/plain"), QueryOrder::NewestFirst, unlimited())->braids), ids_of({plain}));
  EXPECT_EQ(store->count(mime("text/")).value(), 0u);
  // An upper-case content hash finds nothing.
  std::string shouted = plain.data_hash.str();
  std::transform(shouted.begin(), shouted.end(), shouted.begin(), ::toupper);
  EXPECT_FALSE(store->get_by_hash(core::types::ContentHash(shouted), unlimited()).value().has_value());
}

TEST(OskelReads, OneHundredFiftyBraidsPageByTheDefaultLimit) {
  TempDir dir;
  auto store = open_at(dir.file("p.oskel"));
  const core::agents::Did agent("did:key:many");
  for (int i = 0; i < 150; ++i) {
    std::string name = "m";  // appended, not "m" + ...: g++ 12 at -O3 warns falsely on that
    name += std::to_string(i);
    ASSERT_TRUE(store->put(make_braid(name, 1000 + i, 1, agent.str()), unlimited()));
  }
  struct Case {
    std::optional<std::uint64_t> limit, offset;
    std::size_t page;
    bool has_more;
  };
  const Case cases[] = {{std::nullopt, std::nullopt, 100, true}, {std::nullopt, 100, 50, false},
                        {std::nullopt, 150, 0, false},           {std::nullopt, 500, 0, false},
                        {0, 0, 0, true},                         {200, std::nullopt, 150, false}};
  for (const auto& c : cases) {
    const QueryFilter filter = make_filter([&](QueryFilter& f) { f.limit = c.limit; f.offset = c.offset; });
    auto r = store->query(filter, QueryOrder::NewestFirst, unlimited()).value();
    EXPECT_EQ(r.braids.size(), c.page);
    EXPECT_EQ(r.total_count, 150u);
    EXPECT_EQ(r.has_more, c.has_more);
  }
  EXPECT_EQ(store->count(make_filter([](QueryFilter& f) { f.limit = 3; })).value(), 150u);
  const auto listed = store->by_agent(agent, unlimited()).value();
  ASSERT_EQ(listed.size(), 100u);
  EXPECT_EQ(listed.front().generated_at_time.nanos, 1149u);
  EXPECT_EQ(listed.back().generated_at_time.nanos, 1050u);
}

TEST(OskelReads, GetByHashAnswersTheSmallestIdentifierAndSurvivesItsRemoval) {
  TempDir dir;
  auto store = open_at(dir.file("h.oskel"));
  Braid later = make_braid("shared", 1), earlier = make_braid("shared", 2);
  later.id = core::types::BraidId("urn:braid:zz");
  earlier.id = core::types::BraidId("urn:braid:aa");
  ASSERT_TRUE(store->put(later, unlimited()));
  ASSERT_TRUE(store->put(earlier, unlimited()));
  EXPECT_EQ(store->get_by_hash(later.data_hash, unlimited()).value()->id, earlier.id);
  EXPECT_EQ(ids_of(store->get_all_by_hash(later.data_hash, unlimited()).value()), ids_of({earlier, later}));
  ASSERT_TRUE(store->remove(earlier.id, unlimited()).value());
  EXPECT_EQ(store->get_by_hash(later.data_hash, unlimited()).value()->id, later.id);
  EXPECT_TRUE(store->exists(later.id).value());
  EXPECT_FALSE(store->exists(earlier.id).value());
  // Activities are not kept: refused, never reported as stored.
  auto activity = core::activities::Activity::builder(core::activities::ActivityType()).build();
  EXPECT_FALSE(store->put_activity(activity).has_value());
  EXPECT_FALSE(store->get_activity(activity.id.str(), unlimited()).value().has_value());
}

// Fault: the conditional changes ran in spans of their own names
// ("put_if_replaceable", "delete_if"), so a trace read by the store's
// operation names missed them; they are a put and a delete, with the same
// fields. The condition runs inside the change, so what it logs shows the
// spans entered there.
TEST(OskelTrace, ConditionalChangesRunInThePutAndDeleteSpans) {
  TempDir dir;
  auto store = open_at(dir.file("t.oskel"));
  const Braid stored = make_braid("traced");
  ASSERT_TRUE(store->put(stored, unlimited()));
  const core::trace::Capture capture(core::trace::Level::info);
  const store::BraidCondition refuse{std::nullopt, [](const store::AccessTerms&) {
                                       spdlog::info("condition asked");
                                       return false;
                                     }};
  ASSERT_TRUE(store->put_if_replaceable(stored, refuse, unlimited()).has_value());
  ASSERT_TRUE(store->remove_if(stored.id, refuse, unlimited()).has_value());

  const auto records = capture.matching("condition asked");
  ASSERT_EQ(records.size(), 2u);
  const struct {
    std::string span, field, value;
  } expected[] = {
      {"put", "braid_id", stored.id.str()},
      {"delete", "id", "BraidId(\"" + stored.id.str() + "\")"},
  };
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(records[i].chain(), expected[i].span);
    const auto* span = records[i].span(expected[i].span);
    ASSERT_NE(span, nullptr) << records[i].chain();
    EXPECT_EQ(span->field(expected[i].field), expected[i].value) << expected[i].span;
    EXPECT_EQ(span->level, core::trace::Level::info);
  }
}

}  // namespace
}  // namespace corvane::store_oskel

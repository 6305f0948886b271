// What one create or recording makes the persistent store write, as the
// disk counts it, against what it sent. Two faults were found this way:
//  - A text the call gives once went into every braid's record as a copy
//    of its own: one "contribution.record_session" of 300 contributions
//    with a 1 MB ledger entry made the store write 643 MB. Such texts now
//    have length limits.
//  - The store's writes were measured as the bytes handed to write calls,
//    but the disk counts the file's cached pages a write dirties, and the
//    kernel cached the file in blocks of many pages (made by one write of
//    neighbouring pages, or by read-ahead): a commit that rewrote a few
//    scattered 4 KiB pages dirtied whole blocks, 0.5-1.1 MB for a create
//    whose pages came to 0.12-0.26 MB on a store whose index keys are at
//    their limits. The file is now written and read one system page at a
//    time.
// And one create of 20,000 short tags (201 KB) wrote 51.5 MB: each tag is
// a row of the tag index, and a write copies the path of index pages down
// to each row, however short the tag. A braid now carries at most 64 tags.
//
// What a request makes the store write now stays within kWriteMultiple
// times its size plus kWritePerBraid for each braid it stores and
// kWritePerTag for each tag of those braids (the figure the README
// states), on a fresh store and on one whose index keys are at their
// limits, and the pages it dirties are the pages it writes. What the
// store writes is what the process dirties (write_bytes of /proc/self/io)
// on a store of its own, in a directory whose filesystem counts it.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../corvane-store-oskel/temp_dir.hpp"
#include "../../oskel/write_counts.hpp"
#include "../http/state_over.hpp"
#include "../rpc_harness.hpp"
#include "corvane-core/braid/builder.hpp"
#include "corvane-service/jsonrpc/dispatcher.hpp"
#include "corvane-service/jsonrpc/recording_limits.hpp"
#include "corvane-service/net/memory_budget.hpp"
#include "corvane-store-oskel/oskel_store.hpp"

namespace corvane::service::jsonrpc::disk_writes_testing {
namespace {

using nlohmann::json;
using service::testing::run_sync;

constexpr std::size_t kWriteMultiple = 16;
constexpr std::size_t kWritePerBraid = net::kMiB;
constexpr std::size_t kWritePerTag = 64 * 1024;
// The most tags a braid may carry.
constexpr std::size_t kMostTags = 64;
// The bound for a request of `sent` bytes that stores `braids` braids
// carrying `tags` tags in all.
std::size_t bound_of(std::size_t sent, std::size_t braids, std::size_t tags) {
  return kWriteMultiple * sent + kWritePerBraid * braids + kWritePerTag * tags;
}
// What a commit dirties beyond the bytes it writes: the super-header, a
// few hundred bytes written twice, each time in a page of its own.
constexpr std::size_t kHeaderPagesPerCommit = 2 * 4096;

using IoCounts = ::oskel::testing::WriteCounts;
using ::oskel::testing::counted_directory;
IoCounts io_so_far() { return ::oskel::testing::write_counts_so_far(); }

// Texts of the longest lengths each may have: the i-th of `n` items' own
// identifier, and the texts copied into every braid.
std::string identifier_of(std::string_view prefix, std::size_t i, std::size_t length = kIdentifierMax) {
  const std::string head = fmt::format("{}{:06}-", prefix, i);
  return head + std::string(length - head.size(), 'x');
}
std::string copied_text(char c) { return std::string(kCopiedTextMax, c); }
// A tag of `length` bytes that sorts at `at` (0 to 999,999) of the tag
// index the pre-filled store's tags spread over.
std::string tag_at(std::size_t at, std::size_t length, std::string_view serial) {
  std::string tag = fmt::format("tag{:08}-{}-", at, serial);
  tag.resize(std::max(length, tag.size()), 't');
  return tag;
}

json request_of(std::string_view method, json params) {
  return {{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}, {"id", 1}};
}

// A braid the store should hold once the request is answered: its content
// hash, and its agent and tags where the request names them.
struct Expected {
  std::string hash;
  std::optional<std::string> agent;
  std::vector<std::string> tags;
};

struct Request {
  json text;
  std::vector<Expected> expected;  // the braids it stores, each read back after it
  std::uint64_t braids = 0;        // how many it stores (0: refused)

  // The tags of the braids it stores.
  [[nodiscard]] std::size_t tags() const {
    std::size_t n = 0;
    for (const Expected& e : expected) n += e.tags.size();
    return n;
  }
};

// A session of `n` contributions of content hashes named after `name`.
Request longest_session(std::string_view name, std::size_t n, std::optional<std::string> ledger_entry,
                        std::size_t description) {
  json contributions = json::array();
  std::vector<Expected> expected;
  for (std::size_t i = 0; i < n; ++i) {
    json c = {{"agent", identifier_of("did:key:", i)},
              {"role", "Creator"},
              {"content_hash", identifier_of(fmt::format("{}:", name), i)}};
    if (description != 0) c["description"] = std::string(description, 'd');
    expected.push_back({c["content_hash"].get<std::string>(), c["agent"].get<std::string>(), {}});
    contributions.push_back(std::move(c));
  }
  json params = {{"session_id", copied_text('s')}, {"source_ambrel", copied_text('v')}, {"niche", copied_text('n')},
                 {"contributions", std::move(contributions)}};
  if (ledger_entry) params["ledger_entry"] = *ledger_entry;
  return {request_of("contribution.record_session", std::move(params)), std::move(expected), n};
}

Request longest_dehydration(std::string_view name, std::size_t n) {
  json operations = json::array();
  std::vector<Expected> expected;
  for (std::size_t i = 0; i < n; ++i) {
    operations.push_back({{"op_type", "w"},
                          {"content_hash", identifier_of(fmt::format("{}:", name), i)},
                          {"agent", identifier_of("did:key:", i)}});
    expected.push_back(
        {operations.back()["content_hash"].get<std::string>(), operations.back()["agent"].get<std::string>(), {}});
  }
  // Witnesses just within what every braid may carry.
  json witnesses = json::array();
  for (std::size_t i = 0; i < 13; ++i) {
    witnesses.push_back({{"agent", "did:key:w"}, {"evidence", std::string(1000, 'e')}});
  }
  return {request_of("contribution.record_dehydration",
                     {{"source_ambrel", copied_text('m')}, {"session_id", copied_text('s')},
                      {"merkle_root", fmt::format("sha256:root-{}", name)}, {"vertex_count", n},
                      {"agents", {"did:key:a"}}, {"niche", copied_text('n')}, {"witnesses", std::move(witnesses)},
                      {"operations", std::move(operations)}}),
          std::move(expected), n};
}

Request longest_provenance(std::string_view name, std::size_t n) {
  // "provenance:" source ":" session ":" vertex, at the identifier's limit.
  const std::string source(200, 'p');
  json vertices = json::array();
  for (std::size_t i = 0; i < n; ++i) {
    vertices.push_back({{"session_id", fmt::format("{}{:06}", name, i)},
                        {"vertex_id", std::string(kIdentifierMax - 11 - source.size() - 8 - name.size(), 'v')},
                        {"event_type", std::string(200, 'e')},
                        {"agent", identifier_of("did:key:", i)}});
  }
  return {request_of("contribution.record_provenance", {{"source_ambrel", source}, {"vertices", std::move(vertices)}}),
          {}, n};
}

Request longest_pipeline(std::string_view name, std::size_t n) {
  // "pipeline:" session ":" agent, at the identifier's limit.
  const std::string session = std::string(name) + std::string(200 - name.size(), 's');
  json summaries = json::array();
  for (std::size_t i = 0; i < n; ++i) {
    summaries.push_back({{"agent_did", identifier_of("did:key:", i, kIdentifierMax - 10 - session.size())},
                         {"description", std::string(200, 'd')}});
  }
  return {request_of("pipeline.attribute", {{"session_id", session},
                                            {"agent_did", copied_text('g')},
                                            {"niche", copied_text('n')},
                                            {"agent_summaries", std::move(summaries)}}),
          {}, n};
}

// A braid.create of a content hash of `hash_bytes` bytes named after
// `name`, with `tags`; stored when it carries no more tags than a braid
// may.
Request create_with_tags(std::string_view name, std::size_t hash_bytes, std::vector<std::string> tags) {
  const std::string hash = identifier_of(fmt::format("sha256:{}-", name), 0, hash_bytes);
  const bool stored = tags.size() <= kMostTags;
  json params = {{"data_hash", hash}, {"mime_type", "text/plain"}, {"size", 1}, {"tags", tags}};
  return {request_of("braid.create", std::move(params)),
          stored ? std::vector<Expected>{{hash, std::nullopt, std::move(tags)}} : std::vector<Expected>{},
          stored ? 1u : 0u};
}

// Each create and recording at the longest texts it accepts, and a few it
// refuses (a session carrying a ledger entry far past its limit, a create
// of 20,000 tags), the names of their braids made different by `serial`.
std::vector<std::pair<std::string, std::function<Request()>>> requests(std::string serial) {
  const auto spread = [serial](std::size_t n, std::size_t length) {
    std::vector<std::string> tags;
    for (std::size_t i = 0; i < n; ++i) tags.push_back(tag_at(i * 1'000'000 / n, length, serial));
    return tags;
  };
  const auto many = [] {
    std::vector<std::string> tags;
    for (std::size_t i = 0; i < 20'000; ++i) tags.push_back(fmt::format("t{}", i));
    return tags;
  };
  return {
      {"a session of 32 contributions with a ledger entry of 2 MiB",
       [=] {
         const std::string ledger = std::string(2 * net::kMiB - 80, 'c') + "|sha256:e|7";
         return Request{longest_session("ledger" + serial, 32, ledger, 0).text, {}, 0};
       }},
      {"a session of 100 contributions, every text at its limit",
       [=] {
         return longest_session("limits" + serial, 100, std::string(kCopiedTextMax - 11, 'c') + "|sha256:e|7", 0);
       }},
      {"a session of 20 contributions of 64 KiB descriptions",
       [=] { return longest_session("descriptions" + serial, 20, std::nullopt, 64 * 1024); }},
      {"a dehydration of 100 operations", [=] { return longest_dehydration("op" + serial, 100); }},
      {"a provenance report of 100 vertices", [=] { return longest_provenance("run" + serial, 100); }},
      {"a pipeline of 100 agents", [=] { return longest_pipeline("p" + serial, 100); }},
      {"an untagged create", [=] { return create_with_tags("untagged" + serial, 71, {}); }},
      {"a create of 16 short tags spread over the tag index",
       [=] { return create_with_tags("spread16-" + serial, kIdentifierMax, spread(16, 16)); }},
      {"a create of 64 short tags spread over the tag index",
       [=] { return create_with_tags("spread" + serial, kIdentifierMax, spread(kMostTags, 16)); }},
      {"a create of 64 short tags spread over the tag index, a short hash",
       [=] { return create_with_tags("short" + serial, 71, spread(kMostTags, 16)); }},
      {"a create of 64 tags of 1 KiB spread over the tag index",
       [=] {
         return create_with_tags("long" + serial, kIdentifierMax, spread(kMostTags, factory::kIndexedTextMax));
       }},
      {"a create of 65 short tags spread over the tag index",
       [=] { return create_with_tags("over" + serial, kIdentifierMax, spread(kMostTags + 1, 16)); }},
      {"a create of 20,000 short tags", [=] { return create_with_tags("many" + serial, kIdentifierMax, many()); }},
  };
}

class RecordingWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::filesystem::path under = counted_directory();
    if (!under.empty()) dir_ = std::make_unique<store_oskel::testing::TempDir>(under);
    if (!dir_) GTEST_SKIP() << "neither the temporary directory nor the working directory counts writes in "
                               "/proc/self/io write_bytes (tmpfs, for one, does not): nothing to measure";
    backend_ = std::make_shared<const backend::BraidBackend>(backend::BraidBackend::persistent(
        store_oskel::open_braid_store(dir_->file("braids.oskel")).value(), pool_.get_executor()));
    state_.emplace(http::testing::state_over(backend_, gate::EnforcementMode::Permissive));
  }
  void TearDown() override {
    state_.reset();
    backend_.reset();
    pool_.join();
  }

  // Stores `n` braids whose index keys are at their limits (a content hash
  // and an agent of kIdentifierMax bytes, three tags of kIndexedTextMax
  // spread over the tag index), each a durable write of its own.
  void fill_with_longest_keys(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      auto built = core::braid::Braid::builder()
                       .data_hash(core::types::ContentHash(identifier_of("sha256:fill-", i)))
                       .mime_type("text/plain")
                       .with_size(1)
                       .attributed_to(core::agents::Did(identifier_of("did:key:fill-", i)))
                       .build();
      core::braid::Braid braid = std::move(built).value();
      for (std::size_t k = 0; k < 3; ++k) {
        braid.metadata.tags.emplace_back(tag_at((i * 7919 + k * 104729) % 1'000'000, factory::kIndexedTextMax, "fill"));
      }
      ASSERT_TRUE(run_sync(backend_->put(braid, core::memory::unlimited())));
    }
  }

  // Sends each request of requests(serial), one after another, and checks
  // what each wrote and stored.
  void expect_each_within_the_bound(const std::string& serial) {
    for (const auto& [what, make] : requests(serial)) {
      SCOPED_TRACE(what);
      const Request request = make();
      const std::string text = request.text.dump();
      const std::uint64_t braids_before = run_sync(state_->store->stored_count()).value();
      auto memory = std::make_shared<net::ConnectionMemory>(net::MemoryBudget::create(64 * net::kMiB));
      const IoCounts before = io_so_far();
      auto answer = run_sync(jsonrpc::answer_request(*state_, json::parse(text), gate::ConnectionOrigin::Loopback,
                                                     memory, 0, 64 * net::kMiB, "answer exceeds the line limit"));
      const IoCounts after = io_so_far();
      ASSERT_TRUE(answer);
      const std::size_t dirtied = after.write_bytes - before.write_bytes;
      const std::size_t written = after.wchar - before.wchar;
      const std::uint64_t braids = run_sync(state_->store->stored_count()).value() - braids_before;
      RecordProperty(what, fmt::format("{} bytes sent, {} braids, {} bytes dirtied, {} bytes written", text.size(),
                                       braids, dirtied, written));
      const std::string figures = fmt::format("{} bytes sent, {} braids stored, {} bytes of pages dirtied, {} bytes "
                                              "written; answered {}",
                                              text.size(), braids, dirtied, written, answer->substr(0, 200));
      EXPECT_EQ(braids, request.braids) << figures;
      EXPECT_LE(dirtied, bound_of(text.size(), braids, request.tags())) << figures;
      if (request.braids == 0) EXPECT_EQ(dirtied, 0u) << figures;
      // What reaches the disk is what the store wrote, not whole blocks
      // of the file around it.
      EXPECT_LE(dirtied, written + kHeaderPagesPerCommit * (braids + 1)) << figures;
      for (const Expected& e : request.expected) {
        auto stored = run_sync(state_->store->get_by_hash(core::types::ContentHash(e.hash), core::memory::unlimited()));
        ASSERT_TRUE(stored && *stored) << e.hash.substr(0, 60) << " was not stored";
        const core::braid::Braid& b = **stored;
        EXPECT_EQ(b.data_hash.view(), e.hash);
        if (e.agent) EXPECT_EQ(b.was_attributed_to.view(), *e.agent);
        std::vector<std::string> tags;
        for (const auto& t : b.metadata.tags) tags.emplace_back(t.view());
        EXPECT_EQ(tags, e.tags);
      }
    }
  }

  std::unique_ptr<store_oskel::testing::TempDir> dir_;
  boost::asio::thread_pool pool_{1};
  std::shared_ptr<const backend::BraidBackend> backend_;
  std::optional<app::AppState> state_;
};

TEST_F(RecordingWrites, WithinTheBoundOnAFreshStore) { expect_each_within_the_bound("fresh"); }

// The index pages a write copies grow with the keys near its rows: on a
// store whose keys are all at their limits, a tag index of 1,500 rows is
// eight or nine levels deep, and a create's rows each copy such a path.
TEST_F(RecordingWrites, WithinTheBoundOnAStoreOfKeysAtTheirLimits) {
  fill_with_longest_keys(500);
  expect_each_within_the_bound("full");
}

// A braid stored before the limits (by an earlier version) may hold a key
// far longer than a create may give now. Such a key is copied into the
// branch pages above it, so later writes of rows into that index rewrite
// it: the exception to the bound, which ends when the braid is deleted.
// Measured here on a small store, where every row passes those branches
// (the figures the README states: 4.2-8.4 MB for a create of two tags
// beside three 3 MB tags, 2.15 MB beside a 1 MB content hash, 45-57 KB
// once they are deleted), and checked to end with the deletion.
TEST_F(RecordingWrites, KeysStoredBeforeTheLimitsAmplifyWritesUntilDeleted) {
  const struct {
    const char* what;
    std::size_t hash, tag;
  } old_keys[] = {{"three braids of a 3 MB tag", 71, 3'000'000}, {"a braid of a 1 MB content hash", 1'000'000, 0}};
  int serial = 0;
  // What a small tagged create dirties.
  const auto create = [&](std::string_view when) {
    const std::string text = create_with_tags(fmt::format("after{}", ++serial), 71, {"a", "b"}).text.dump();
    auto memory = std::make_shared<net::ConnectionMemory>(net::MemoryBudget::create(64 * net::kMiB));
    const IoCounts before = io_so_far();
    auto answer = run_sync(jsonrpc::answer_request(*state_, json::parse(text), gate::ConnectionOrigin::Loopback, memory,
                                                   0, 64 * net::kMiB, "answer exceeds the line limit"));
    const std::size_t dirtied = io_so_far().write_bytes - before.write_bytes;
    EXPECT_TRUE(answer && answer->find("\"result\"") != std::string::npos) << (answer ? *answer : "no answer");
    RecordProperty(std::string(when), fmt::format("{} bytes sent, {} bytes dirtied", text.size(), dirtied));
    return std::pair{text.size(), dirtied};
  };
  for (const auto& o : old_keys) {
    SCOPED_TRACE(o.what);
    std::vector<core::braid::Braid> old;
    for (int i = 0; i < (o.tag != 0 ? 3 : 1); ++i) {
      auto built = core::braid::Braid::builder()
                       .data_hash(core::types::ContentHash(identifier_of(fmt::format("sha256:old{}-{}", serial, i), 0,
                                                                         std::max<std::size_t>(o.hash, 40))))
                       .mime_type("text/plain")
                       .with_size(1)
                       .attributed_to(core::agents::Did("did:key:old"))
                       .build();
      old.push_back(std::move(built).value());
      if (o.tag != 0) old.back().metadata.tags.emplace_back(tag_at(500'000 + i, o.tag, "old"));
      ASSERT_TRUE(run_sync(backend_->put(old.back(), core::memory::unlimited())));
    }
    for (int i = 0; i < 3; ++i) {
      const auto [sent, held] = create(fmt::format("{}: create {} of two tags", o.what, i));
      EXPECT_GT(held, bound_of(sent, 1, 2)) << "the old keys no longer amplify: the README says so";
    }
    for (const auto& b : old) ASSERT_TRUE(run_sync(backend_->remove(b.id, core::memory::unlimited())).value());
    // The first write after the deletion may still rewrite pages the key
    // was in; the ones after it are back within the bound.
    for (int i = 0; i < 3; ++i) {
      const auto [sent, dirtied] = create(fmt::format("{}, deleted: create {} of two tags", o.what, i));
      if (i > 0) EXPECT_LE(dirtied, bound_of(sent, 1, 2));
    }
  }
}

}  // namespace
}  // namespace corvane::service::jsonrpc::disk_writes_testing

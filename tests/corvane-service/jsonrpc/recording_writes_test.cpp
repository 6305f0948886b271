// What one recording makes the persistent store write, against what it
// sent. A text the call gives once went into every braid's record as a copy
// of its own: one "contribution.record_session" of 300 contributions with a
// 1 MB ledger entry made the store write 643 MB, and an 8 MiB line could
// have made it write about 120 GB. What a recording makes the store write
// now stays within kWriteMultiple times its size plus kWritePerBraid for each braid
// it stores (the figure the README states), its texts at their limits.
// What the store writes is what the process hands to write calls
// (/proc/self/io), on a store of its own.
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../corvane-store-oskel/temp_dir.hpp"
#include "../http/state_over.hpp"
#include "../rpc_harness.hpp"
#include "corvane-service/jsonrpc/dispatcher.hpp"
#include "corvane-service/jsonrpc/recording_limits.hpp"
#include "corvane-service/net/memory_budget.hpp"
#include "corvane-store-oskel/oskel_store.hpp"

namespace corvane::service::http::testing {
namespace {

using nlohmann::json;
using service::testing::run_sync;

constexpr std::size_t kWriteMultiple = 16;
constexpr std::size_t kWritePerBraid = net::kMiB;

// The bytes this process has handed to write calls.
std::size_t written_so_far() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::size_t value = 0;
  while (io >> key >> value) {
    if (key == "wchar:") return value;
  }
  ADD_FAILURE() << "no wchar in /proc/self/io";
  return 0;
}

// Texts of the longest lengths each may have: the i-th of `n` items' own
// identifier, and the texts copied into every braid.
std::string identifier_of(std::string_view prefix, std::size_t i, std::size_t length = jsonrpc::kIdentifierMax) {
  const std::string head = fmt::format("{}{:06}-", prefix, i);
  return head + std::string(length - head.size(), 'x');
}
std::string copied_text(char c) { return std::string(jsonrpc::kCopiedTextMax, c); }

json recording_request(std::string_view method, json params) {
  return {{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}, {"id", 1}};
}

// A session of `n` contributions of content hashes named after `name`.
json longest_session(std::string_view name, std::size_t n, std::optional<std::string> ledger_entry,
                     std::size_t description) {
  json contributions = json::array();
  for (std::size_t i = 0; i < n; ++i) {
    json c = {{"agent", identifier_of("did:key:", i)},
              {"role", "Creator"},
              {"content_hash", identifier_of(fmt::format("{}:", name), i)}};
    if (description != 0) c["description"] = std::string(description, 'd');
    contributions.push_back(std::move(c));
  }
  json params = {{"session_id", copied_text('s')}, {"source_ambrel", copied_text('v')}, {"niche", copied_text('n')},
                 {"contributions", std::move(contributions)}};
  if (ledger_entry) params["ledger_entry"] = *ledger_entry;
  return recording_request("contribution.record_session", std::move(params));
}

json longest_dehydration(std::size_t n) {
  json operations = json::array();
  for (std::size_t i = 0; i < n; ++i) {
    operations.push_back(
        {{"op_type", "w"}, {"content_hash", identifier_of("op:", i)}, {"agent", identifier_of("did:key:", i)}});
  }
  // Witnesses just within what every braid may carry.
  json witnesses = json::array();
  for (std::size_t i = 0; i < 13; ++i) witnesses.push_back({{"agent", "did:key:w"}, {"evidence", std::string(1000, 'e')}});
  return recording_request("contribution.record_dehydration",
                 {{"source_ambrel", copied_text('m')}, {"session_id", copied_text('s')}, {"merkle_root", "sha256:root"},
                  {"vertex_count", n}, {"agents", {"did:key:a"}}, {"niche", copied_text('n')},
                  {"witnesses", std::move(witnesses)}, {"operations", std::move(operations)}});
}

json longest_provenance(std::size_t n) {
  // "provenance:" source ":" session ":" vertex, at the identifier's limit.
  const std::string source(200, 'p');
  json vertices = json::array();
  for (std::size_t i = 0; i < n; ++i) {
    vertices.push_back({{"session_id", fmt::format("run{:06}", i)},
                        {"vertex_id", std::string(jsonrpc::kIdentifierMax - 11 - source.size() - 11, 'v')},
                        {"event_type", std::string(200, 'e')},
                        {"agent", identifier_of("did:key:", i)}});
  }
  return recording_request("contribution.record_provenance", {{"source_ambrel", source}, {"vertices", std::move(vertices)}});
}

json longest_pipeline(std::size_t n) {
  // "pipeline:" session ":" agent, at the identifier's limit.
  const std::string session(200, 's');
  json summaries = json::array();
  for (std::size_t i = 0; i < n; ++i) {
    summaries.push_back({{"agent_did", identifier_of("did:key:", i, jsonrpc::kIdentifierMax - 10 - session.size())},
                         {"description", std::string(200, 'd')}});
  }
  return recording_request("pipeline.attribute", {{"session_id", session},
                                        {"agent_did", copied_text('g')},
                                        {"niche", copied_text('n')},
                                        {"agent_summaries", std::move(summaries)}});
}

// Each recording method at the longest texts it accepts, and a session
// carrying a ledger entry far past its limit (refused now; it wrote the
// entry into every braid): what the store wrote for each stays within the
// stated figure.
TEST(RecordingWrites, WithinAMultipleOfTheRequestAndAFixedAmountPerBraid) {
  const struct {
    const char* what;
    std::function<json()> call;
  } cases[] = {
      {"a session of 32 contributions with a ledger entry of 2 MiB",
       [] { return longest_session("ledger", 32, std::string(2 * net::kMiB - 80, 'c') + "|sha256:e|7", 0); }},
      {"a session of 200 contributions, every text at its limit",
       [] { return longest_session("limits", 200, std::string(jsonrpc::kCopiedTextMax - 11, 'c') + "|sha256:e|7", 0); }},
      {"a session of 40 contributions of 64 KiB descriptions", [] { return longest_session("descriptions", 40, std::nullopt, 64 * 1024); }},
      {"a dehydration of 200 operations", [] { return longest_dehydration(200); }},
      {"a provenance report of 200 vertices", [] { return longest_provenance(200); }},
      {"a pipeline of 200 agents", [] { return longest_pipeline(200); }},
  };
  store_oskel::testing::TempDir dir;
  boost::asio::thread_pool pool{1};
  const auto backend = std::make_shared<const backend::BraidBackend>(backend::BraidBackend::persistent(
      store_oskel::open_braid_store(dir.file("braids.oskel")).value(), pool.get_executor()));
  const auto state = state_over(backend, gate::EnforcementMode::Permissive);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = c.call().dump();
    const std::uint64_t braids_before = run_sync(state.store->stored_count()).value();
    auto memory = std::make_shared<net::ConnectionMemory>(net::MemoryBudget::create(64 * net::kMiB));
    const std::size_t before = written_so_far();
    auto answer = run_sync(jsonrpc::answer_request(state, json::parse(text), gate::ConnectionOrigin::Loopback, memory,
                                                   0, 64 * net::kMiB, "answer exceeds the line limit"));
    const std::size_t written = written_so_far() - before;
    ASSERT_TRUE(answer);
    const std::uint64_t braids = run_sync(state.store->stored_count()).value() - braids_before;
    RecordProperty(c.what, fmt::format("{} bytes sent, {} braids, {} bytes written", text.size(), braids, written));
    EXPECT_LE(written, kWriteMultiple * text.size() + kWritePerBraid * braids)
        << fmt::format("{} bytes sent, {} braids stored, {} bytes written; answered {}", text.size(), braids, written,
                       answer->substr(0, 200));
  }
  pool.join();
}

}  // namespace
}  // namespace corvane::service::http::testing

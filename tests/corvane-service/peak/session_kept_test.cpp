// What the in-memory store keeps of a recorded session. A text the session
// gives once (its identifier, its source, its niche, its ledger entry) went
// into every braid of the session as a copy of its own, so that the store
// kept it once per contribution: a session of 300 contributions carrying a
// 1 MiB ledger entry, a request of 1 MiB, made the store keep 300 MiB more
// than the same session without it. The braids of one session share such a
// text, and the store keeps it about once, however many contributions
// there are. (Such a text is now held to a length fit for an identifier:
// the longest one allowed stands for it here.) The same held for a
// dehydration's witnesses and a pipeline's agent: 5,000 operations carrying
// 90 witnesses (832 KB sent) made the store grow by 118 MiB, 19 without
// them. What the process holds is counted by the counting operator new,
// once the service is done with the call, and so is what the store counts
// that it keeps.
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corvane-core/hash/sha256.hpp"
#include "corvane-service/jsonrpc/recording_limits.hpp"
#include "counting_allocator.hpp"
#include "peak_service.hpp"
#include "wire.hpp"

namespace corvane::service::peak {
namespace {

constexpr std::size_t kContributions = 300;
constexpr std::size_t kLargeText = jsonrpc::kCopiedTextMax;
// What the store may keep of the large text: the one copy the braids share,
// and as much again to spare; a copy per braid would be 300 times the text.
constexpr std::size_t kKeptOnce = 2 * kLargeText;

// The session member given a large text.
enum class Large { None, SessionId, Source, Niche, LedgerEntry };

// A "contribution.record_session" call of its own content hashes (named
// after `name`), with the member `large` given kLargeText bytes (the
// ledger entry's hash, all of it) and the others short texts.
Call session_call(std::string_view name, Large large) {
  const auto text = [&](Large member, std::string_view small) {
    const std::size_t around = member == Large::LedgerEntry ? std::string_view("chain|sha256:|7").size() : 0;
    return large == member ? std::string(kLargeText - around, 'x') : std::string(small);
  };
  std::string contributions;
  for (std::size_t i = 0; i < kContributions; ++i) {
    if (i != 0) contributions += ',';
    contributions += fmt::format(R"({{"agent":"did:key:ann","role":"Creator","content_hash":"{}"}})",
                                 core::hash::sha256(fmt::format("{} {}", name, i)).str());
  }
  return JsonRpcCall{"contribution.record_session",
                     fmt::format(R"({{"session_id":"{}","source_ambrel":"{}","niche":"{}",)"
                                 R"("ledger_entry":"chain|sha256:{}|7","contributions":[{}]}})",
                                 text(Large::SessionId, "recorded"), text(Large::Source, "svc"),
                                 text(Large::Niche, "n"), text(Large::LedgerEntry, "e"), contributions)};
}

// What the process holds more once the service recorded the session, and
// what the store counts that it keeps more.
struct Kept {
  std::size_t held = 0;
  std::size_t store = 0;
};
Kept kept_by(const PeakService& service, const Call& call) {
  const auto growth = [](std::size_t before, std::size_t after) { return after > before ? after - before : 0; };
  const std::string request = request_bytes(call, Listener::Line);
  EXPECT_TRUE(settles_at(service.budget(), 0));
  settle_allocations(service);
  const std::size_t held_before = allocator_held();
  const std::size_t store_before = service.store_kept();
  {
    // The answer, which may echo the large text, goes before the count.
    const std::string answer = service.exchange(Listener::Line, request);
    EXPECT_EQ(outcome_of(call, Listener::Line, answer), Outcome::Success) << answer.substr(0, 300);
  }
  EXPECT_TRUE(settles_at(service.budget(), 0));
  settle_allocations(service);
  return {growth(held_before, allocator_held()), growth(store_before, service.store_kept())};
}

// The same call on a store of its own each, so that the store's own tables
// grow alike for each.
Kept kept_on_a_fresh_store(const Call& call) {
  const PeakService service(StoreKind::Memory, 512 * net::kMiB);
  return kept_by(service, call);
}

TEST(SessionKept, ATextTheSessionGivesOnceIsKeptOnce) {
  const struct {
    const char* what;
    Large large;
  } cases[] = {
      {"session_id", Large::SessionId},
      {"source_ambrel", Large::Source},
      {"niche", Large::Niche},
      {"ledger_entry", Large::LedgerEntry},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The same session with short texts only.
    const std::size_t plain = kept_on_a_fresh_store(session_call(fmt::format("{} plain", c.what), Large::None)).held;
    const std::size_t large = kept_on_a_fresh_store(session_call(fmt::format("{} large", c.what), c.large)).held;
    RecordProperty(fmt::format("kept_{}_plain", c.what), std::to_string(plain));
    RecordProperty(fmt::format("kept_{}_large", c.what), std::to_string(large));
    EXPECT_LT(large, plain + kKeptOnce) << fmt::format(
        "the store keeps {} bytes for {} contributions with a {}-byte {}, {} without it", large, kContributions,
        kLargeText, c.what, plain);
  }
}

// What the process holds, and what the store counts, for a call whose
// braids carry a large part given once (`large`) passes what they keep
// without it (`plain`) by less than `once`.
void expect_kept_once(std::string_view call, const Kept& plain, const Kept& large, std::size_t once) {
  ::testing::Test::RecordProperty(fmt::format("kept_{}_plain", call), std::to_string(plain.held));
  ::testing::Test::RecordProperty(fmt::format("kept_{}_large", call), std::to_string(large.held));
  EXPECT_LT(large.held, plain.held + once) << fmt::format(
      "the process keeps {} bytes for a {} of {} braids with the large part, {} without it", large.held, call,
      kContributions, plain.held);
  EXPECT_LT(large.store, plain.store + once) << fmt::format(
      "the store counts {} bytes for a {} of {} braids with the large part, {} without it", large.store, call,
      kContributions, plain.store);
}

// A "contribution.record_dehydration" of kContributions operations of
// their own content hashes (named after `name`), carrying `witnesses`
// witnesses of a few bytes of evidence each.
Call dehydration_call(std::string_view name, std::size_t witnesses) {
  std::string listed;
  for (std::size_t i = 0; i < witnesses; ++i) {
    if (i != 0) listed += ',';
    listed += fmt::format(R"({{"agent":"did:key:w{}","evidence":"{:08x}"}})", i, i);
  }
  std::string operations;
  for (std::size_t i = 0; i < kContributions; ++i) {
    if (i != 0) operations += ',';
    operations += fmt::format(R"({{"op_type":"w","content_hash":"{}","agent":"did:key:a"}})",
                              core::hash::sha256(fmt::format("{} {}", name, i)).str());
  }
  return JsonRpcCall{"contribution.record_dehydration",
                     fmt::format(R"({{"source_ambrel":"morvish","session_id":"{}","merkle_root":"r",)"
                                 R"("vertex_count":2,"agents":["did:key:a"],"witnesses":[{}],"operations":[{}]}})",
                                 name, listed, operations)};
}

// Every braid of a dehydration carries the summary's witnesses: they were
// copied into each, so that the store kept them once per operation. As
// many witnesses as fit in kCopiedWitnessesMax are kept about once between
// the braids: what the process holds for them, and what the store counts.
TEST(SessionKept, ADehydrationsWitnessesAreKeptOnce) {
  constexpr std::size_t kWitnesses = 90;
  // What 90 witnesses hold, once, is well under this: a copy per braid
  // would be 300 times it.
  constexpr std::size_t kWitnessesOnce = 4 * jsonrpc::kCopiedWitnessesMax;
  expect_kept_once("dehydration", kept_on_a_fresh_store(dehydration_call("plain", 0)),
                   kept_on_a_fresh_store(dehydration_call("witnessed", kWitnesses)), kWitnessesOnce);
}

// A "pipeline.attribute" of kContributions agent summaries, the pipeline's
// own agent `agent`.
Call pipeline_call(std::string_view name, const std::string& agent) {
  std::string summaries;
  for (std::size_t i = 0; i < kContributions; ++i) {
    if (i != 0) summaries += ',';
    summaries += fmt::format(R"({{"agent_did":"did:key:s{}"}})", i);
  }
  return JsonRpcCall{"pipeline.attribute", fmt::format(R"({{"session_id":"{}","agent_did":"{}","agent_summaries":[{}]}})",
                                                       name, agent, summaries)};
}

// Every braid of a pipeline names the pipeline's agent: as long an agent as
// may be given is kept about once between them.
TEST(SessionKept, APipelinesAgentIsKeptOnce) {
  expect_kept_once("pipeline", kept_on_a_fresh_store(pipeline_call("plain", "did:key:p")),
                   kept_on_a_fresh_store(pipeline_call("large", std::string(kLargeText, 'p'))), kKeptOnce);
}

}  // namespace
}  // namespace corvane::service::peak

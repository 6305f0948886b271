// What the in-memory store keeps of a recorded session. A text the session
// gives once (its identifier, its source, its niche, its ledger entry) went
// into every braid of the session as a copy of its own, so that the store
// kept it once per contribution: a session of 300 contributions carrying a
// 1 MiB ledger entry, a request of 1 MiB, made the store keep 300 MiB more
// than the same session without it. The braids of one session share such a
// text, and the store keeps it about once, however many contributions
// there are. (Such a text is now held to a length fit for an identifier:
// the longest one allowed stands for it here.) What the process holds is
// counted by the counting operator new, once the service is done with the
// call.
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

// What the process holds more once the service recorded the session.
std::size_t kept_by(const PeakService& service, const Call& call) {
  const std::string request = request_bytes(call, Listener::Line);
  EXPECT_TRUE(settles_at(service.budget(), 0));
  settle_allocations();
  const std::size_t before = allocator_held();
  {
    // The answer, which may echo the large text, goes before the count.
    const std::string answer = service.exchange(Listener::Line, request);
    EXPECT_EQ(outcome_of(call, Listener::Line, answer), Outcome::Success) << answer.substr(0, 300);
  }
  EXPECT_TRUE(settles_at(service.budget(), 0));
  settle_allocations();
  const std::size_t after = allocator_held();
  return after > before ? after - before : 0;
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
    // The same session with short texts only, each on a store of its own,
    // so that the store's own tables grow alike for both.
    const auto kept_on_a_fresh_store = [](const Call& call) {
      const PeakService service(StoreKind::Memory, 512 * net::kMiB);
      return kept_by(service, call);
    };
    const std::size_t plain = kept_on_a_fresh_store(session_call(fmt::format("{} plain", c.what), Large::None));
    const std::size_t large = kept_on_a_fresh_store(session_call(fmt::format("{} large", c.what), c.large));
    RecordProperty(fmt::format("kept_{}_plain", c.what), std::to_string(plain));
    RecordProperty(fmt::format("kept_{}_large", c.what), std::to_string(large));
    EXPECT_LT(large, plain + kKeptOnce) << fmt::format(
        "the store keeps {} bytes for {} contributions with a {}-byte {}, {} without it", large, kContributions,
        kLargeText, c.what, plain);
  }
}

}  // namespace
}  // namespace corvane::service::peak

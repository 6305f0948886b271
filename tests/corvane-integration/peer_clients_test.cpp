/*
 * Drives the anchoring, signing and session events clients over real loopback sockets and checks
 * both ends: what the caller gets, and what the peer was asked. The usual path is that a local
 * registry lists a fake peer's address, create() looks it up and connects, and Runner then drives
 * each call to its end on the test thread while the peer answers from its own. Log lines and spans
 * are read back to see what happened in between. Captures must be in place before the calls they
 * observe, and a Runner must outlive the clients made on it.
 */
#include <sstream>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "corvane-core/trace/capture.hpp"
#include "corvane-factory/braid_factory.hpp"
#include "corvane-integration/anchor/anchor_manager.hpp"
#include "corvane-integration/listener/event_handler.hpp"
#include "corvane-integration/signer/discovery_signer.hpp"
#include "corvane-store/memory_store.hpp"
#include "fake_peer.hpp"
#include "fake_registry.hpp"

namespace corvane::integration {
namespace {

using namespace std::chrono_literals;
using core::identity::Capability;
using errors::IntegrationError;
using testing::Runner;

using AnchoringPeer = testing::FakePeer<peers::AnchoringRpcRequest, peers::AnchoringRpcResponse>;
using SigningPeer = testing::FakePeer<peers::SigningRpcRequest, peers::SigningRpcResponse>;
using EventsPeer = testing::FakePeer<peers::SessionEventsRpcRequest, peers::SessionEventsRpcResponse>;

// Every log line as "<level> <target>: <message> <fields>".
class LogLines {
 public:
  // Replaces the process-wide default logger, so it has to be constructed before the code whose
  // lines are looked for. The pattern leaves out time and thread, which makes whole lines
  // comparable, and the level lets trace lines through.
  LogLines() {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    sink->set_pattern("%l %v");
    auto logger = std::make_shared<spdlog::logger>("peers", sink);
    logger->set_level(spdlog::level::trace);
    previous_ = spdlog::default_logger();
    spdlog::set_default_logger(logger);
  }
  // The sink writes into out_ by reference, so the former logger is put back before the members
  // are destroyed.
  ~LogLines() { spdlog::set_default_logger(previous_); }
  [[nodiscard]] std::string text() const { return out_.str(); }
  [[nodiscard]] bool has(std::string_view line) const {
    // The line breaks on both sides force a match of a whole line: "ambrel=anchor-a" at the end of
    // the wanted text does not match a line ending in "ambrel=anchor-ab". The one put in front of
    // the text lets the first line match too.
    return ("\n" + text()).find("\n" + std::string(line) + "\n") != std::string::npos;
  }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::logger> previous_;
};

// Settings that give up quickly: one retry, no wait. Only calls meant to
// time out get a short deadline: a loaded machine may take a while to answer.
peers::PeerSettings quick(std::chrono::steady_clock::duration deadline = 10s) {
  peers::PeerSettings s;
  s.connect_limit = 5s;
  s.call_deadline = deadline;
  // One retry means two attempts, which is where the request counts of 2 in the tables come from.
  s.retry = resilience::RetryPolicy{1, 0ms, 0ms};
  // Far above the two failures a call can produce here, so the breaker stays closed unless a test
  // lowers the threshold.
  s.breaker_threshold = 100;
  return s;
}

// Without an address the ambrel is still listed under its capability but cannot be connected to, a
// case that discovery has to report.
discovery::DiscoveredAmbrel ambrel(std::string id, Capability::Kind kind, std::optional<std::string> rpc_address) {
  discovery::DiscoveredAmbrel a;
  a.id = std::move(id);
  a.name = "peer";
  a.capabilities = {Capability(kind)};
  a.rpc_address = std::move(rpc_address);
  return a;
}

// A local registry holding one ambrel of `kind` at `address`.
discovery::DiscoveryBackend registry_with(Runner& run, Capability::Kind kind, std::optional<std::string> address) {
  // The announcement is checked with EXPECT because the ASSERT macros cannot be used in a function
  // that returns a value.
  discovery::LocalDiscovery local;
  EXPECT_TRUE(run(local.announce(ambrel("peer-1", kind, std::move(address)))));
  return discovery::DiscoveryBackend(local);
}

std::shared_ptr<factory::BraidFactory> braid_factory() {
  return std::make_shared<factory::BraidFactory>(core::agents::Did("did:key:corvane"));
}

// The factory's result is dereferenced unchecked, so the hash must be one it accepts. Type and
// size are fixed because the tests tell braids apart by their hash.
core::braid::Braid braid_of(std::string hash) {
  return *braid_factory()->from_hash(core::types::ContentHash(std::move(hash)), "text/plain", 3, std::nullopt);
}

// Picks the deadline from the error a row expects: "Operation timeout: anchoring call: deadline
// exceeded" gives 200 ms, while an empty text or another error gives 10 s.
std::chrono::steady_clock::duration deadline_for(std::string_view expected_error) {
  return expected_error.starts_with("Operation timeout") ? 200ms : 10s;
}

listener::EventHandler::Options events_options() {
  listener::EventHandler::Options o;
  o.peer = quick();
  return o;
}

// Success becomes the empty string, so one comparison with a row's error covers both outcomes.
std::string error_text(const auto& outcome) { return outcome ? std::string() : outcome.error().to_string(); }

// ---------------------------------------------------------------- anchoring

TEST(AnchorManager, AnchorsStoredBraidsAndReportsEveryFailureOfThePeer) {
  namespace rq = peers::anchoring_request;
  namespace rs = peers::anchoring_response;
  const auto stored = braid_of("sha256:ab");
  const std::string id = stored.id.str();
  // Builds both the peer's answer and the expected result, so comparing the two covers every field
  // of the receipt.
  auto receipt = [](std::string braid) { return peers::AnchorReceipt{"an-1", std::move(braid), "ledger:9", 17}; };
  struct Case {
    const char* name;
    std::string braid_id;
    AnchoringPeer::Answer answer;
    std::string error;      // empty: the receipt for the braid
    std::size_t requests;   // what the peer saw: refusals are not retried, transport failures once
  };
  // An answer of the wrong variant or one that cannot be decoded is handled like a failure of the
  // transport: it is tried again, giving 1 + 1 = 2 requests. A well-formed answer that refuses,
  // lacks a receipt or names another braid ends the call after 1. A braid missing from the store
  // ends it before anything is sent.
  const Case cases[] = {
      {"anchored", id, [&](const auto&) { return AnchoringPeer::with(rs::Anchor{receipt(id), std::nullopt}); }, "", 1},
      {"refused", id, [](const auto&) { return AnchoringPeer::with(rs::Anchor{std::nullopt, "ledger unavailable"}); },
       "Anchoring error: ledger unavailable", 1},
      {"neither receipt nor error", id, [](const auto&) { return AnchoringPeer::with(rs::Anchor{}); },
       "Anchoring error: the anchoring service answered no receipt", 1},
      {"receipt of another braid", id,
       [&](const auto&) { return AnchoringPeer::with(rs::Anchor{receipt("urn:braid:other"), std::nullopt}); },
       "Anchoring error: the anchoring service answered a receipt for urn:braid:other when " + id + " was anchored",
       1},
      {"wrong variant", id, [](const auto&) { return AnchoringPeer::with(rs::Health{true}); },
       "RPC error: the anchoring service answered Anchor with response variant 0", 2},
      {"unreadable answer", id,
       [](const auto&) {
         auto r = AnchoringPeer::silent();
         r.raw = rpc::Bytes{0x01, 0x01};  // a receipt cut short
         return r;
       },
       "Serialization error: io error: unexpected end of file (expected enum AnchoringRpcResponse)", 2},
      {"rpc layer failure", id,
       [](const auto&) {
         auto r = AnchoringPeer::silent();
         r.failure = rpc::TransportFailure{40, "boom"};
         return r;
       },
       "RPC error: the peer failed the request (kind 40): boom", 2},
      {"silent", id, [](const auto&) { return AnchoringPeer::silent(); },
       "Operation timeout: anchoring call: deadline exceeded", 2},
      {"braid not stored", "urn:braid:missing", [](const auto&) { return AnchoringPeer::silent(); },
       "Anchoring error: braid urn:braid:missing is not stored", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh runner, peer, store and manager for each row start the request and failure counts at
    // zero. The runner comes first because locals are destroyed in reverse order: the manager's
    // connection must be gone before the context it uses.
    Runner run;
    AnchoringPeer peer(c.answer);
    auto store = std::make_shared<store::MemoryStore>();
    // The store holds this one braid in each row; the row for a missing braid asks for another
    // identifier instead.
    ASSERT_TRUE(store->put(stored, core::memory::unlimited()));
    auto manager = run(anchor::AnchorManager::create(registry_with(run, Capability::Kind::Anchoring, peer.address()),
                                                     store, quick(deadline_for(c.error))));
    ASSERT_TRUE(manager) << manager.error();
    auto outcome = run((*manager)->anchor_by_id(c.braid_id, "t-1"));
    EXPECT_EQ(error_text(outcome), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(*outcome, receipt(id));
    }
    const auto seen = peer.requests();
    ASSERT_EQ(seen.size(), c.requests);
    // A retry repeats the request unchanged. The hash is not an argument of anchor_by_id but comes
    // from the stored braid.
    for (const auto& r : seen) EXPECT_EQ(std::get<rq::Anchor>(r), (rq::Anchor{id, "sha256:ab", "t-1"}));
    // The peer's own answers show it reachable: only transport failures count.
    EXPECT_EQ((*manager)->breaker().failure_count(), c.requests == 2 ? 2u : 0u);
  }
}

// Three peers take turns behind one manager, whose breaker lives through all the stages. The order
// matters: the working peer must come before the failing one, so that the breaker is seen closed
// after a recovery and open after repeated failures.
TEST(AnchorManager, FindsANewPeerWhenTheOldOneIsGoneAndStopsCallingAPeerThatKeepsFailing) {
  namespace rs = peers::anchoring_response;
  LogLines log;
  Runner run;
  const auto stored = braid_of("sha256:cd");
  auto store = std::make_shared<store::MemoryStore>();
  ASSERT_TRUE(store->put(stored, core::memory::unlimited()));
  // Shared by the first two peers. It refers to `stored`, which is declared before them and so
  // outlives their threads.
  auto answer = [&](const auto&) {
    return AnchoringPeer::with(rs::Anchor{peers::AnchorReceipt{"an", stored.id.str(), "l", 1}, std::nullopt});
  };
  // Held by pointer so that it can be shut down in the middle of the test.
  auto first = std::make_unique<AnchoringPeer>(answer);
  discovery::LocalDiscovery local;
  ASSERT_TRUE(run(local.announce(ambrel("anchor-a", Capability::Kind::Anchoring, first->address()))));
  auto settings = quick();
  // Three retries would allow four attempts. With a threshold of 2 it is the breaker, not the
  // retry limit, that ends the calls to the failing peer.
  settings.retry.max_retries = 3;
  settings.breaker_threshold = 2;
  // Long enough that the breaker does not let a trial call through before the test ends.
  settings.breaker_cooldown = 1h;
  auto manager = run(anchor::AnchorManager::create(discovery::DiscoveryBackend(local), store, settings));
  ASSERT_TRUE(manager) << manager.error();
  EXPECT_TRUE(log.has("debug corvane_integration::anchor::manager: Discovering anchoring service"));
  EXPECT_TRUE(log.has("debug corvane_integration::anchor::manager: Found anchoring service ambrel=anchor-a"));
  EXPECT_TRUE(log.has("debug corvane_integration::anchor::client: Connected to anchoring service at " +
                      first->address()));

  // The peer goes away and another takes its place under the same id.
  first.reset();
  AnchoringPeer second(answer);
  // The manager already holds a backend made from `local`, and this later announcement must still
  // reach it. Using the same id replaces the address in the listing.
  ASSERT_TRUE(run(local.announce(ambrel("anchor-a", Capability::Kind::Anchoring, second.address()))));
  auto anchored = run((*manager)->anchor_by_id(stored.id.str(), "t-2"));
  ASSERT_TRUE(anchored) << anchored.error();
  EXPECT_EQ(second.requests().size(), 1u);
  // The manager now holds a client for the new address, so later calls go there without another
  // lookup.
  EXPECT_EQ((*manager)->client().address(), second.address());
  EXPECT_FALSE((*manager)->breaker().is_open());

  // A peer whose RPC layer fails every call: the breaker opens after two
  // failures and the third attempt is never made; later calls are refused
  // without reaching the peer.
  AnchoringPeer failing([](const auto&) {
    auto r = AnchoringPeer::silent();
    r.failure = rpc::TransportFailure{40, "down"};
    return r;
  });
  ASSERT_TRUE(run(local.announce(ambrel("anchor-a", Capability::Kind::Anchoring, failing.address()))));
  // The connection to the second peer still works, so the new listing alone would not move the
  // manager. The explicit reconnect makes it look the address up again.
  ASSERT_TRUE(run((*manager)->reconnect()));
  auto refused = run((*manager)->anchor_by_id(stored.id.str(), "t-3"));
  // The caller sees the breaker's refusal, not the peer's "down", because the last attempt is the
  // one that was refused.
  EXPECT_EQ(error_text(refused), "anchoring connection error: circuit breaker open");
  // Exactly 2 also shows that no failure was carried over from the earlier stage: with one already
  // counted, the breaker would have opened after a single call.
  EXPECT_EQ(failing.requests().size(), 2u);
  auto again = run((*manager)->anchor_by_id(stored.id.str(), "t-4"));
  EXPECT_EQ(error_text(again), "anchoring connection error: circuit breaker open");
  EXPECT_EQ(failing.requests().size(), 2u);
  // Attempts are counted from 0, so attempt=0 is the first call and not the first retry.
  EXPECT_TRUE(log.has("debug corvane_integration::resilience: call to anchoring failed, retrying attempt=0 "
                      "error=RPC error: the peer failed the request (kind 40): down"));
}

// Uses the client directly, without discovery or a manager, to check what it accepts as an answer.
TEST(RpcAnchoringClient, AnswersAreCheckedAgainstTheQuestion) {
  namespace rs = peers::anchoring_response;
  Runner run;
  AnchoringPeer peer([](const peers::AnchoringRpcRequest& r) -> AnchoringPeer::Reply {
    // Chooses by position in the request variant: 0 is the health question and 2 the verification.
    // Anything else has to be GetAnchors, since std::get throws for another alternative.
    switch (r.index()) {
      case 0: return AnchoringPeer::with(rs::Health{true});
      case 2: return AnchoringPeer::with(rs::Verify{false, std::nullopt});
      default: {
        const auto& braid = std::get<peers::anchoring_request::GetAnchors>(r).braid_id;
        if (braid == "urn:braid:a") {
          return AnchoringPeer::with(rs::GetAnchors{{peers::AnchorInfo{"an-1", braid, "t", 1}}, std::nullopt});
        }
        // Answers with an anchor of urn:braid:a whatever was asked. For urn:braid:b the client
        // must turn this into an error instead of passing on a foreign anchor.
        return AnchoringPeer::with(rs::GetAnchors{{peers::AnchorInfo{"an-2", "urn:braid:a", "t", 1}}, std::nullopt});
      }
    }
  });
  auto client = run(anchor::RpcAnchoringClient::connect(peer.address(), quick()));
  ASSERT_TRUE(client) << client.error();
  auto healthy = run(client->health());
  ASSERT_TRUE(healthy) << healthy.error();
  EXPECT_TRUE(*healthy);
  auto anchored = run(client->verify("urn:braid:a"));
  ASSERT_TRUE(anchored) << anchored.error();
  // A braid that is not anchored is a successful answer of false, so success and value are checked
  // separately.
  EXPECT_FALSE(*anchored);
  auto anchors = run(client->get_anchors("urn:braid:a"));
  ASSERT_TRUE(anchors);
  EXPECT_EQ(anchors->size(), 1u);
  EXPECT_EQ(error_text(run(client->get_anchors("urn:braid:b"))),
            "Anchoring error: the anchoring service answered an anchor of urn:braid:a when urn:braid:b was asked for");
}

// ------------------------------------------------------------------ signing

TEST(DiscoverySigner, SignsAndVerifiesOnlyWithAnswersThatPassTheChecks) {
  namespace rq = peers::signing_request;
  namespace rs = peers::signing_response;
  auto braid = braid_of("sha256:ef");
  auto signed_braid = braid;
  // Kind and evidence are what let this copy pass as signed. The plain braid is refused by
  // verify_braid before a request is sent.
  signed_braid.witness.kind = "signature";
  signed_braid.witness.evidence = "c2ln";
  // One table serves both operations, and `verify` selects which is called. An empty log_line
  // means that the log is not looked at, not that it must be empty.
  struct Case {
    const char* name;
    bool verify;  // verify_braid, else sign_braid
    core::braid::Braid braid;
    SigningPeer::Answer answer;
    std::string error;     // empty: success
    std::string log_line;  // logged on success
    std::size_t requests;
  };
  const std::string target = "debug corvane_integration::signer: ";
  // Answers that fail a check are not tried again, so their rows expect 1 request and only the
  // silent peer gets 2. In "c2ln!" the offending character is '!', symbol 33 in ASCII, and
  // counting from 0 it stands at offset 4. For verification, false without an error text is a
  // valid verdict, while false with one becomes a Verification error.
  const Case cases[] = {
      {"signed", false, braid,
       [](const auto&) { return SigningPeer::with(rs::SignBraid{"c2ln", "did:key:z6", std::nullopt}); }, "",
       target + "Signed braid " + braid.id.str() + " as did:key:z6", 1},
      {"sign refused", false, braid,
       [](const auto&) { return SigningPeer::with(rs::SignBraid{std::nullopt, std::nullopt, "key locked"}); },
       "Signing error: key locked", "", 1},
      {"no signature", false, braid,
       [](const auto&) { return SigningPeer::with(rs::SignBraid{"", "did:key:z6", std::nullopt}); },
       "Signing error: the signing service answered no signature", "", 1},
      {"signature not Base64", false, braid,
       [](const auto&) { return SigningPeer::with(rs::SignBraid{"c2ln!", "did:key:z6", std::nullopt}); },
       "Signing error: the signing service answered a signature that is not Base64: Invalid symbol 33, offset 4.", "",
       1},
      {"signer not a DID", false, braid,
       [](const auto&) { return SigningPeer::with(rs::SignBraid{"c2ln", "alice", std::nullopt}); },
       R"(Signing error: the signing service named Did("alice") as the signer, which is not a DID)", "", 1},
      {"valid", true, signed_braid, [](const auto&) { return SigningPeer::with(rs::VerifyBraid{true, std::nullopt}); },
       "", target + "Verified braid " + braid.id.str() + " valid=true", 1},
      {"not valid", true, signed_braid,
       [](const auto&) { return SigningPeer::with(rs::VerifyBraid{false, std::nullopt}); }, "",
       target + "Verified braid " + braid.id.str() + " valid=false", 1},
      {"verification refused", true, signed_braid,
       [](const auto&) { return SigningPeer::with(rs::VerifyBraid{false, "unknown key"}); },
       "Verification error: unknown key", "", 1},
      {"unsigned braid", true, braid, [](const auto&) { return SigningPeer::silent(); },
       "Verification error: braid " + braid.id.str() + " carries no signature", "", 0},
      {"silent", false, braid, [](const auto&) { return SigningPeer::silent(); },
       "Operation timeout: signing call: deadline exceeded", "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New for each row, so a line logged by an earlier row cannot satisfy a later one.
    LogLines log;
    Runner run;
    SigningPeer peer(c.answer);
    auto signer = run(signer::DiscoverySigner::create(registry_with(run, Capability::Kind::Signing, peer.address()),
                                                      quick(deadline_for(c.error))));
    ASSERT_TRUE(signer) << signer.error();
    // The calls go through the Signer interface, the way code that does not know about discovery
    // would make them.
    std::shared_ptr<signer::Signer> as_signer = *signer;
    if (c.verify) {
      // The verdict is checked through the log line further down, which ends in valid=true or
      // valid=false.
      auto valid = run(as_signer->verify_braid(c.braid));
      EXPECT_EQ(error_text(valid), c.error);
    } else {
      auto witness = run(as_signer->sign_braid(c.braid));
      EXPECT_EQ(error_text(witness), c.error);
      if (witness) {
        EXPECT_EQ(witness->agent.str(), "did:key:z6");
        EXPECT_EQ(witness->kind, "signature");
        EXPECT_EQ(witness->evidence, "c2ln");
        EXPECT_EQ(witness->encoding, "base64");
        // The row is const, so the witness goes into a copy. Putting it there must be enough for
        // the braid to count as signed.
        auto with_witness = c.braid;
        with_witness.witness = *witness;
        EXPECT_TRUE(with_witness.is_signed());
      }
    }
    if (!c.log_line.empty()) {
      EXPECT_TRUE(log.has(c.log_line)) << log.text();
    }
    const auto seen = peer.requests();
    ASSERT_EQ(seen.size(), c.requests);
    for (const auto& r : seen) {
      if (c.verify) {
        // signed_braid is a copy of braid with another witness, so both carry the same id and
        // hash. The evidence of the witness travels as the signature.
        EXPECT_EQ(std::get<rq::VerifyBraid>(r), (rq::VerifyBraid{braid.id.str(), "sha256:ef", "c2ln"}));
      } else {
        EXPECT_EQ(std::get<rq::SignBraid>(r), (rq::SignBraid{braid.id.str(), "sha256:ef"}));
      }
    }
  }
}

// Here the connection is lost while a request is under way, so the recovery has to happen inside
// the retry of that same call.
TEST(DiscoverySigner, LooksThePeerUpAgainWhenItsConnectionIsLost) {
  namespace rs = peers::signing_response;
  LogLines log;
  Runner run;
  auto answer = [](const auto&) { return SigningPeer::with(rs::SignBraid{"c2ln", "did:key:z6", std::nullopt}); };
  auto first = std::make_unique<SigningPeer>([](const auto&) {
    auto r = SigningPeer::silent();
    // The fake peer records the request before it closes, which is why the first peer still counts
    // 1 request below.
    r.hang_up = true;
    return r;
  });
  discovery::LocalDiscovery local;
  ASSERT_TRUE(run(local.announce(ambrel("signer-a", Capability::Kind::Signing, first->address()))));
  auto signer = run(signer::DiscoverySigner::create(discovery::DiscoveryBackend(local), quick()));
  ASSERT_TRUE(signer) << signer.error();
  EXPECT_TRUE(log.has("debug corvane_integration::signer: Discovering signing service"));
  EXPECT_TRUE(log.has("debug corvane_integration::signer: Found signing service ambrel=signer-a"));

  // Started while the first peer is still running, so the signer keeps its old connection until
  // that peer closes it.
  SigningPeer second(answer);
  // A second ambrel offers signing but has no address. The new lookup must still end at signer-a,
  // whose listing gets the second peer's address in the next step.
  ASSERT_TRUE(run(local.announce(ambrel("signer-b", Capability::Kind::Signing, std::nullopt))));
  ASSERT_TRUE(run(local.announce(ambrel("signer-a", Capability::Kind::Signing, second.address()))));
  // The first peer hangs up on the request; the retry finds the second.
  auto witness = run((*signer)->sign_braid(braid_of("sha256:01")));
  ASSERT_TRUE(witness) << witness.error();
  EXPECT_EQ(first->requests().size(), 1u);
  EXPECT_EQ(second.requests().size(), 1u);
  EXPECT_TRUE(log.has("warning corvane_integration::signer: Signing service connection lost, looking it up again"))
      << log.text();
  // The lost connection is an ordinary failure to the retry code: it is logged with the attempt
  // number, and the next attempt succeeds.
  EXPECT_TRUE(log.has("debug corvane_integration::resilience: call to signing failed, retrying attempt=0 "
                      "error=signing connection error: the connection was lost: End of file"))
      << log.text();
}

// Creating a client through discovery: every way of not finding a peer.
TEST(PeerManagers, CreationFailsWithoutAReachablePeerWithAnAddress) {
  Runner run;
  auto store = std::make_shared<store::MemoryStore>();
  auto engine = std::make_shared<const compression::CompressionEngine>(braid_factory());
  std::string closed_port;
  {
    // Port 0 lets the system choose a free port. The acceptor closes at the end of the block,
    // which leaves an address where nothing listens.
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor probe(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed_port = "127.0.0.1:" + std::to_string(probe.local_endpoint().port());
  }
  // Unlike in the other tables, an empty error means that the outcome is not checked. A row that
  // lists an anchoring ambrel, for instance, says nothing about signing or events.
  struct Case {
    const char* name;
    std::optional<Capability::Kind> listed;  // the ambrel's capability, if any
    std::optional<std::string> address;
    std::string anchoring, signing, events;  // the three errors (prefixes)
  };
  // The failures come in the order of the steps: nothing listed, listed without an address, listed
  // at an address that refuses the connection. The capability varies so that each of the three
  // creators meets more than the first of them.
  const Case cases[] = {
      {"nothing offers it", std::nullopt, std::nullopt,
       "Discovery error: no ambrel found offering capability: Anchoring",
       "Discovery error: no ambrel found offering capability: Signing",
       "Discovery error: no ambrel found offering capability: SessionEvents"},
      {"no rpc address", Capability::Kind::Anchoring, std::nullopt, "Ambrel has no rpc address", "", ""},
      {"nothing listens", Capability::Kind::Anchoring, closed_port, "anchoring connection error: ", "", ""},
      {"no rpc address", Capability::Kind::Signing, std::nullopt, "", "Ambrel has no rpc address", ""},
      {"nothing listens", Capability::Kind::SessionEvents, closed_port, "", "",
       "session events connection error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    discovery::LocalDiscovery local;
    if (c.listed) {
      ASSERT_TRUE(run(local.announce(ambrel("x", *c.listed, c.address))));
    }
    const discovery::DiscoveryBackend backend(local);
    // Compares prefixes, because the rows for a closed port leave open what follows "connection
    // error: ".
    auto check = [](const std::string& got, const std::string& want) {
      if (!want.empty()) {
        EXPECT_TRUE(got.starts_with(want)) << got;
      }
    };
    check(error_text(run(anchor::AnchorManager::create(backend, store, quick()))), c.anchoring);
    check(error_text(run(signer::DiscoverySigner::create(backend, quick()))), c.signing);
    check(error_text(run(listener::EventHandler::create(backend, store, engine, events_options()))), c.events);
  }
}

// ----------------------------------------------------------- session events

constexpr std::string_view kSession =
    R"({"id":"s1","vertices":[{"id":"a","data_hash":"sha256:a","mime_type":"text/plain","size":1,"parents":[],)"
    R"("timestamp":1,"agent":"did:key:alice","activity_type":"Creation","committed":true},{"id":"b","data_hash":)"
    R"("sha256:b","mime_type":"text/plain","size":2,"parents":["a"],"timestamp":2,"agent":"did:key:bob",)"
    R"("activity_type":"Editing","committed":true}],"started_at":0,"ended_at":3,"outcome":"Committed",)"
    R"("compression_hint":"Auto","compute_units":1.5})";

// The timestamp 9 and the two characters of the payload return in the expected trace line, "at 9
// carries 2 payload bytes".
peers::SessionEvent ended(std::string session) {
  return peers::SessionEvent{std::move(session), peers::SessionEventType::Ended, 9, "{}"};
}

// What a handler needs besides its peer. The runner is the first member, so it is destroyed last,
// and a handler declared after the fixture is gone before it.
struct EventsFixture {
  Runner run;
  std::shared_ptr<store::MemoryStore> store = std::make_shared<store::MemoryStore>();
  std::shared_ptr<const compression::CompressionEngine> engine =
      std::make_shared<const compression::CompressionEngine>(braid_factory());

  // An empty filter matches every braid, so this is the size of the whole store. The count is
  // dereferenced unchecked.
  std::uint64_t stored() { return *store->count(store::QueryFilter{}); }
};

TEST(EventHandler, EndedSessionsAreFetchedCompressedAndStored) {
  namespace rq = peers::session_events_request;
  namespace rs = peers::session_events_response;
  auto session_answer = [](std::optional<std::string> text, std::optional<std::string> error = std::nullopt) {
    // Captures by value: the parameters are gone by the time the peer calls the answer.
    return [=](const auto&) { return EventsPeer::with(rs::GetSession{text, error}); };
  };
  struct Case {
    const char* name;
    peers::SessionEvent event;
    EventsPeer::Answer answer;
    std::string error;  // empty: stored
    std::size_t requests;
  };
  // The session text describes s1, so asking for s2 brings an answer with the wrong id. An event
  // that is not an end succeeds without a request and stores nothing. With no text and no error
  // the session is unknown, while an error text is passed on as the reason.
  const Case cases[] = {
      {"ended", ended("s1"), session_answer(std::string(kSession)), "", 1},
      {"not an end", peers::SessionEvent{"s1", peers::SessionEventType::VertexAdded, 9, "{}"},
       session_answer(std::string(kSession)), "", 0},
      {"unknown session", ended("s1"), session_answer(std::nullopt),
       "Event processing error: session s1 is unknown to the session events service", 1},
      {"refused", ended("s1"), session_answer(std::nullopt, "archived"), "Event processing error: archived", 1},
      {"another session", ended("s2"), session_answer(std::string(kSession)),
       "Event processing error: the session events service answered session s1 when s2 was asked for", 1},
      {"unreadable session", ended("s1"), session_answer(R"({"id":"s1","vertices":5})"),
       "Event processing error: session s1 is unreadable: ", 1},
      {"silent", ended("s1"), [](const auto&) { return EventsPeer::silent(); },
       "Operation timeout: session events call: deadline exceeded", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogLines log;
    EventsFixture f;
    EventsPeer peer(c.answer);
    auto options = events_options();
    options.peer = quick(deadline_for(c.error));
    auto handler = f.run(listener::EventHandler::create(
        registry_with(f.run, Capability::Kind::SessionEvents, peer.address()), f.store, f.engine, options));
    ASSERT_TRUE(handler) << handler.error();
    auto done = f.run((*handler)->process_event(c.event));
    if (c.error.empty()) {
      ASSERT_TRUE(done) << done.error();
      // The result is the number of braids written. The store is new for each row, so it must
      // equal the whole count.
      EXPECT_EQ(*done, f.stored());
      // Zero is right just for the event that needed no fetch; a fetched session has to yield at
      // least one braid.
      EXPECT_EQ(*done > 0, c.requests > 0);
    } else {
      // A prefix is enough because the row for an unreadable session leaves the parser's own
      // message open.
      EXPECT_TRUE(error_text(done).starts_with(c.error)) << error_text(done);
      // A failed event must leave nothing behind in the store.
      EXPECT_EQ(f.stored(), 0u);
    }
    // The table uses two event types, so a choice between two names covers it.
    const std::string kind = c.event.event_type == peers::SessionEventType::Ended ? "Ended" : "VertexAdded";
    EXPECT_TRUE(log.has("debug corvane_integration::listener: Processing " + kind + " event of session " +
                        c.event.session_id));
    // Written for ignored and failed events as well, so it is expected in each row.
    EXPECT_TRUE(log.has("trace corvane_integration::listener: Event of session " + c.event.session_id +
                        " at 9 carries 2 payload bytes"));
    // Compares presence with a condition instead of just requiring it: the line must be missing
    // when the event failed or was ignored. The fixed s1 fits because the one row that stores
    // anything is for that session.
    EXPECT_EQ(log.has("info corvane_integration::listener: Compressed session s1: " + std::to_string(f.stored()) +
                      " braids stored"),
              c.error.empty() && c.requests > 0);
    const auto seen = peer.requests();
    ASSERT_EQ(seen.size(), c.requests);
    for (const auto& r : seen) EXPECT_EQ(std::get<rq::GetSession>(r).session_id, c.event.session_id);
  }
}

TEST(EventHandler, StartPollsUntilStoppedAndLooksThePeerUpAgainAfterAFailedPoll) {
  namespace rq = peers::session_events_request;
  namespace rs = peers::session_events_response;
  LogLines log;
  EventsFixture f;
  std::atomic<int> polls{0};
  // Plays a script over successive polls: the first is refused, the second delivers the end of s1,
  // and later ones are empty. Fetching the session is answered apart and does not advance the
  // script.
  EventsPeer peer([&](const peers::SessionEventsRpcRequest& r) -> EventsPeer::Reply {
    if (std::holds_alternative<rq::GetSession>(r)) {
      return EventsPeer::with(rs::GetSession{std::string(kSession), std::nullopt});
    }
    const int n = polls++;
    // The refusal has to become a logged Subscription error followed by a new lookup. The event
    // comes with the next poll, so it is stored only if the handler carries on.
    if (n == 0) return EventsPeer::with(rs::Subscribe{{}, "not subscribed"});
    if (n == 1) return EventsPeer::with(rs::Subscribe{{ended("s1")}, std::nullopt});
    return EventsPeer::with(rs::Subscribe{{}, std::nullopt});
  });
  auto options = events_options();
  // Keeps the waits between polls short, as the test needs at least two of them.
  options.poll_interval = 1ms;
  options.event_types = {peers::SessionEventType::Ended};
  auto handler = f.run(listener::EventHandler::create(
      registry_with(f.run, Capability::Kind::SessionEvents, peer.address()), f.store, f.engine, options));
  ASSERT_TRUE(handler) << handler.error();
  auto h = *handler;
  // Stops itself once the session is stored.
  auto watch = [&]() -> boost::asio::awaitable<bool> {
    // The watcher is put on the context that runs start(), so both take turns on one thread and
    // stop() is called between steps of start().
    auto executor = co_await boost::asio::this_coro::executor;
    // Spawned before start() is awaited, because start() does not return until it is stopped.
    boost::asio::co_spawn(
        executor,
        [&]() -> boost::asio::awaitable<void> {
          boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
          // Waits on a timer instead of blocking: a sleep would hold up the thread that start()
          // needs for its polls.
          while (f.stored() == 0) {
            tick.expires_after(1ms);
            co_await tick.async_wait(boost::asio::use_awaitable);
          }
          h->stop();
        },
        boost::asio::detached);
    co_await h->start();
    // Runner keeps the result in an optional, which cannot hold void, so the coroutine returns a
    // value.
    co_return true;
  };
  ASSERT_TRUE(f.run(watch()));
  EXPECT_GT(f.stored(), 0u);
  EXPECT_TRUE(log.has("error corvane_integration::listener: Session event handling failed "
                      "error=Subscription error: not subscribed"))
      << log.text();
  EXPECT_TRUE(log.has("debug corvane_integration::listener: Found session events service ambrel=peer-1"));
  const auto seen = peer.requests();
  ASSERT_FALSE(seen.empty());
  // The first request of the handler is a subscription, and it carries the event types from the
  // options.
  EXPECT_EQ(std::get<rq::Subscribe>(seen[0]).event_types, std::vector{peers::SessionEventType::Ended});

  // A stop before start ends it at once.
  h->stop();
  ASSERT_TRUE(f.run(watch()));
}

// ------------------------------------------------------------------- spans

// The one record whose message contains `text`, and the chain of spans it
// was written in.
std::string chain_of(const core::trace::Capture& capture, std::string_view text) {
  auto found = capture.matching(text);
  // A count other than one comes back as text such as "<0 records>", so a failed comparison shows
  // what was found.
  if (found.size() != 1) return "<" + std::to_string(found.size()) + " records>";
  return found[0].chain();
}

std::string field_of(const core::trace::Capture& capture, std::string_view text, std::string_view span,
                     std::string_view field) {
  // Reads the newest match, where chain_of insists on a single one. A missing span or field gives
  // a marker text that differs from the expected values.
  auto found = capture.matching(text);
  if (found.empty() || found.back().span(span) == nullptr) return "<no span>";
  return found.back().span(span)->field(field).value_or("<no field>");
}

// One capture collects the records of all the stages, so the same message can turn up more than
// once. Checks that follow a repeat take the newest record instead of using chain_of.
TEST(PeerSpans, EveryOperationRunsInItsSpanWithItsFields) {
  namespace rs = peers::anchoring_response;
  namespace ss = peers::signing_response;
  namespace es = peers::session_events_response;
  core::trace::Capture capture;
  Runner run;

  // Anchoring: new, connect, reconnect, anchor_by_id (a first attempt fails).
  const auto stored = braid_of("sha256:aa");
  auto store = std::make_shared<store::MemoryStore>();
  ASSERT_TRUE(store->put(stored, core::memory::unlimited()));
  std::atomic<int> anchors{0};
  AnchoringPeer anchoring([&](const auto&) {
    // The first call fails so that the retry writes a log line, which shows the span that the
    // attempts run in.
    if (anchors++ == 0) {
      auto r = AnchoringPeer::silent();
      r.failure = rpc::TransportFailure{40, "busy"};
      return r;
    }
    return AnchoringPeer::with(rs::Anchor{peers::AnchorReceipt{"an", stored.id.str(), "l", 1}, std::nullopt});
  });
  auto manager = run(anchor::AnchorManager::create(
      registry_with(run, Capability::Kind::Anchoring, anchoring.address()), store, quick()));
  ASSERT_TRUE(manager) << manager.error();
  EXPECT_EQ(chain_of(capture, "Discovering anchoring service"), "new");
  // Creation connects inside its own span, so the two names are chained from the outside in.
  EXPECT_EQ(chain_of(capture, "Connected to anchoring service"), "new:connect");
  EXPECT_EQ(field_of(capture, "Connected to anchoring service", "connect", "addr"), anchoring.address());
  ASSERT_TRUE(run((*manager)->reconnect()));
  // create() has already logged this message once, so chain_of would answer "<2 records>". The
  // last record is the one from reconnect().
  EXPECT_EQ(capture.matching("Found anchoring service").back().chain(), "reconnect");
  ASSERT_TRUE(run((*manager)->anchor_by_id(stored.id.str(), "t-9")));
  EXPECT_EQ(chain_of(capture, "call to anchoring failed"), "anchor_by_id");
  EXPECT_EQ(field_of(capture, "call to anchoring failed", "anchor_by_id", "braid_id"), stored.id.str());
  // The second argument of anchor_by_id is recorded under the name tholk_id.
  EXPECT_EQ(field_of(capture, "call to anchoring failed", "anchor_by_id", "tholk_id"), "t-9");

  // Signing: sign_braid and verify_braid.
  SigningPeer signing([](const peers::SigningRpcRequest& r) {
    // In the signing request variant, index 0 is the verification; the other request made here is
    // the signing.
    if (r.index() == 0) return SigningPeer::with(ss::VerifyBraid{true, std::nullopt});
    return SigningPeer::with(ss::SignBraid{"c2ln", "did:key:z6", std::nullopt});
  });
  auto signer = run(signer::DiscoverySigner::create(
      registry_with(run, Capability::Kind::Signing, signing.address()), quick()));
  ASSERT_TRUE(signer) << signer.error();
  auto braid = braid_of("sha256:bb");
  auto witness = run((*signer)->sign_braid(braid));
  ASSERT_TRUE(witness) << witness.error();
  // verify_braid refuses a braid without a signature, so the witness just obtained goes in first.
  braid.witness = *witness;
  ASSERT_TRUE(run((*signer)->verify_braid(braid)));
  EXPECT_EQ(chain_of(capture, "Signed braid"), "sign_braid");
  EXPECT_EQ(field_of(capture, "Signed braid", "sign_braid", "braid_id"), braid.id.str());
  EXPECT_EQ(chain_of(capture, "Verified braid"), "verify_braid");
  EXPECT_EQ(field_of(capture, "Verified braid", "verify_braid", "braid_id"), braid.id.str());

  // Session events: process_event (compress_and_store has none of its own)
  // and start, whose failed poll is logged inside it.
  EventsFixture f;
  // Raised on the peer's thread and read by the waiting coroutine below, hence atomic.
  std::atomic<int> polls{0};
  EventsPeer events([&](const peers::SessionEventsRpcRequest& r) {
    if (r.index() == 0) return EventsPeer::with(es::GetSession{std::string(kSession), std::nullopt});
    // The refused first poll provides the error that must be logged inside the start span.
    if (polls++ == 0) return EventsPeer::with(es::Subscribe{{}, "not yet"});
    return EventsPeer::with(es::Subscribe{{}, std::nullopt});
  });
  auto options = events_options();
  options.poll_interval = 1ms;
  auto handler = f.run(listener::EventHandler::create(
      registry_with(f.run, Capability::Kind::SessionEvents, events.address()), f.store, f.engine, options));
  ASSERT_TRUE(handler) << handler.error();
  // Called directly and before start(), so its records carry process_event as their outermost
  // span. The polls later deliver no events, which keeps "Compressed session s1" to a single
  // record.
  ASSERT_TRUE(f.run((*handler)->process_event(ended("s1"))));
  EXPECT_EQ(chain_of(capture, "Processing Ended event"), "process_event");
  EXPECT_EQ(field_of(capture, "Processing Ended event", "process_event", "session_id"), "s1");
  EXPECT_EQ(chain_of(capture, "Compressed session s1"), "process_event");
  auto h = *handler;
  auto run_until_second_poll = [&]() -> boost::asio::awaitable<bool> {
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(
        executor,
        [&]() -> boost::asio::awaitable<void> {
          boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
          // A second poll can arrive only after the first was refused and dealt with, so by then
          // the error and the new lookup have been logged.
          while (polls < 2) {
            tick.expires_after(1ms);
            co_await tick.async_wait(boost::asio::use_awaitable);
          }
          h->stop();
        },
        boost::asio::detached);
    co_await h->start();
    co_return true;
  };
  ASSERT_TRUE(f.run(run_until_second_poll()));
  // The failed poll, and a poll that stop() may cut short, are logged inside start.
  const auto failed = capture.matching("Session event handling failed");
  ASSERT_FALSE(failed.empty());
  for (const auto& record : failed) EXPECT_EQ(record.chain(), "start");
  // Creation logged this message too. The newest record comes from the lookup after the failed
  // poll, a reconnect nested in start.
  EXPECT_EQ(capture.matching("Found session events service").back().chain(), "start:reconnect");
}

// --------------------------------------------------------------- the channel

TEST(RpcChannel, ACallerThatGivesUpLeavesACancellationAndTheConnectionGoesOn) {
  namespace rs = peers::anchoring_response;
  Runner run;
  std::atomic<int> calls{0};
  AnchoringPeer peer([&](const auto&) {
    // Leaves the first question open, so that it is still pending when the caller gives up. Later
    // ones are answered.
    if (calls++ == 0) return AnchoringPeer::silent();
    return AnchoringPeer::with(rs::Health{true});
  });
  auto settings = quick();
  // Rules out the deadline as the reason the call ends: an hour against the 50 ms of the timer
  // below.
  settings.call_deadline = 1h;
  auto client = run(anchor::RpcAnchoringClient::connect(peer.address(), settings));
  ASSERT_TRUE(client) << client.error();
  auto give_up = [&]() -> boost::asio::awaitable<bool> {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer soon(co_await boost::asio::this_coro::executor, 50ms);
    auto health = client->health();
    // The operator cancels whichever side has not finished. When the timer wins, the pending
    // health call is cancelled, and that must make the channel send a cancellation. Index 1 is the
    // second operand, so true means the timer came first.
    auto raced = co_await (std::move(health) || soon.async_wait(boost::asio::use_awaitable));
    co_return raced.index() == 1;
  };
  ASSERT_TRUE(run(give_up()));
  // The same client is used again without a new connect: the abandoned call must not have damaged
  // its connection.
  auto healthy = run(client->health());
  ASSERT_TRUE(healthy) << healthy.error();
  EXPECT_TRUE(*healthy);
  // The cancellation is recorded on the peer's thread, so the test waits for it before it
  // compares.
  ASSERT_TRUE(peer.await_cancels(1));
  // Request identifiers on a connection begin at 0, so this names the abandoned first call and not
  // the one that was answered.
  EXPECT_EQ(peer.cancels(), std::vector<std::uint64_t>{0});
}

}  // namespace
}  // namespace corvane::integration

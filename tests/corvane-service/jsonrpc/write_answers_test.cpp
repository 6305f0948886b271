// Writes answered with their outcome: every method and route that stores
// or removes braids holds the room of its answer before it changes
// anything, so "server busy" or an over-limit error means nothing was
// changed, and a change made is answered as made.
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../http/routed_request.hpp"
#include "../http/state_over.hpp"
#include "../rpc_harness.hpp"
#include "corvane-service/jsonrpc/dispatcher.hpp"
#include "corvane-service/net/connection_memory.hpp"
#include "corvane-service/net/memory_budget.hpp"

namespace corvane::service::http::testing {
namespace {

using nlohmann::json;
using service::testing::run_sync;

std::string sha(const std::string& name) { return core::hash::sha256(name).str(); }

// One write: its method and params, the braids put before it, what a done
// write stores (the identifiers named, and the change in the number of
// stored braids) and the identifier it removes.
struct Write {
  const char* what;
  std::string method;
  std::string params;
  std::vector<std::string> before = {};  // names put first (make_braid)
  std::vector<std::string> stores = {};
  int delta = 0;
  std::optional<std::string> removes = {};
};

const std::string kCreate = R"({"data_hash":"sha256:create","mime_type":"text/plain","size":5,)"
                            R"("description":"made by the write test"})";

std::vector<Write> writes() {
  const std::string session =
      R"({"session_id":"s1","source_ambrel":"svc","contributions":[)"
      R"({"agent":"did:key:ann","role":"Creator","content_hash":"h:1"},)"
      R"({"agent":"did:key:ann","role":"Creator","content_hash":"h:2"},)"
      R"({"agent":"did:key:bob","role":"Contributor","content_hash":"h:3"}]})";
  const std::string summary =
      R"({"source_ambrel":"morvish","session_id":"sess","merkle_root":"sha256:root","vertex_count":4,)"
      R"("branch_count":1,"agents":["did:key:a"],"witnesses":[],"operations":[)"
      R"({"op_type":"w","content_hash":"op:1","agent":"did:key:a","timestamp":1},)"
      R"({"op_type":"w","content_hash":"op:2","agent":"did:key:a","timestamp":2}]})";
  const std::string gone = "urn:braid:" + sha("gone");
  const std::string root = sha("root");
  return {
      {"braid.create", "braid.create", kCreate, {}, {"urn:braid:sha256:create"}, 1},
      {"braid.delete", "braid.delete", R"({"id":")" + gone + R"("})", {"gone"}, {}, -1, gone},
      {"contribution.record", "contribution.record",
       R"({"agent":"did:key:ann","role":"Creator","content_hash":"sha256:c1","size":4})", {},
       {"urn:braid:sha256:c1"}, 1},
      {"contribution.record_session", "contribution.record_session", session, {},
       {"urn:braid:h:1", "urn:braid:h:2", "urn:braid:h:3"}, 3},
      {"contribution.record_dehydration", "contribution.record_dehydration", summary, {},
       {"urn:braid:op:1", "urn:braid:op:2"}, 2},
      {"contribution.record_provenance", "contribution.record_provenance",
       R"({"source_ambrel":"svc","agent_count":2,"vertices":[{"session_id":"run1","vertex_id":"v1"},)"
       R"({"session_id":"run2","agent":"did:key:zq"}]})",
       {}, {"urn:braid:provenance:svc:run1:v1", "urn:braid:provenance:svc:run2"}, 2},
      {"pipeline.attribute", "pipeline.attribute",
       R"({"session_id":"p","agent_did":"did:key:pipe","agent_summaries":[{"agent_did":"a"},{"agent_did":"b"}]})",
       {}, {"urn:braid:pipeline:p:a", "urn:braid:pipeline:p:b"}, 2},
      {"trust.event", "trust.event",
       R"({"cross_gate":{"origin_gate":"g1","target_gate":"g2","trust_event":"key_exchange",)"
       R"("origin_agent":"did:key:alice"},"timestamp":1700})",
       {}, {}, 1},
      {"attribution.witness", "attribution.witness",
       R"({"hash":")" + root + R"(","witness_agent":"auditor-7","payload":{"k":[1]}})", {"root"},
       {"urn:braid:witness:urn:braid:" + root + ":auditor-7"}, 1},
      // The wrapping around the method's result is written after the
      // change: it is held with the answer.
      {"braid.create through tools.call", "tools.call", R"({"name":"braid.create","arguments":)" + kCreate + "}", {},
       {"urn:braid:sha256:create"}, 1},
      {"braid.create through tools.call twice", "tools.call",
       R"({"name":"tools.call","arguments":{"name":"braid.create","arguments":)" + kCreate + "}}", {},
       {"urn:braid:sha256:create"}, 1},
  };
}

// The stores a write runs over: the in-memory one (inline, refuses an
// identifier it holds) and one dispatched to a pool, replacing as the
// persistent store does.
struct Stores {
  explicit Stores(bool pooled) {
    if (pooled) {
      switched.store->replace_on_put = true;
      backend = switched.backend;
    } else {
      backend = std::make_shared<const backend::BraidBackend>(backend::BraidBackend::memory());
    }
  }
  SwitchBackend switched;
  std::shared_ptr<const backend::BraidBackend> backend;
};

// What an answer says of a write.
enum class Said { Done, Refused, Partly };

struct Outcome {
  Said said = Said::Refused;
  std::string message;             // of a refusal
  std::vector<std::string> named;  // the identifiers a partial write names as stored
};

Outcome outcome_of(const json& answer) {
  if (answer.contains("result")) return {Said::Done, {}, {}};
  const json& e = answer.at("error");
  if (e.contains("data") && e["data"].contains("stored_braid_ids")) {
    return {Said::Partly, e["message"].get<std::string>(), e["data"]["stored_braid_ids"].get<std::vector<std::string>>()};
  }
  return {Said::Refused, e["message"].get<std::string>(), {}};
}

bool holds(const app::AppState& state, const std::string& id) {
  auto found = run_sync(state.store->get(core::types::BraidId(id), core::memory::unlimited()));
  return found && found->has_value();
}

std::int64_t stored(const app::AppState& state) { return static_cast<std::int64_t>(run_sync(state.store->stored_count()).value()); }

// Checks what the store holds against what the answer said: a write done
// holds all it names, a write refused changed nothing, a write that
// stopped part way holds exactly what it names. Whether they agree.
bool store_matches(const app::AppState& state, const Write& w, std::int64_t before, const Outcome& o) {
  const bool failed_before = ::testing::Test::HasFailure();
  switch (o.said) {
    case Said::Done:
      EXPECT_EQ(stored(state), before + w.delta);
      for (const auto& id : w.stores) EXPECT_TRUE(holds(state, id)) << id;
      if (w.removes) {
        EXPECT_FALSE(holds(state, *w.removes));
      }
      break;
    case Said::Refused:
      EXPECT_EQ(stored(state), before) << "refused (" << o.message << ") yet changed";
      if (w.removes) {
        EXPECT_TRUE(holds(state, *w.removes)) << "refused (" << o.message << ") yet removed";
      }
      break;
    case Said::Partly:
      EXPECT_EQ(stored(state), before + static_cast<std::int64_t>(o.named.size())) << o.message;
      for (const auto& id : o.named) EXPECT_TRUE(holds(state, id)) << id;
      break;
  }
  return failed_before || !::testing::Test::HasFailure();
}

// How a request reaches the dispatcher.
enum class Front { HttpSingle, HttpBatch, Line };

std::string request_of(const Write& w) {
  return R"({"jsonrpc":"2.0","method":")" + w.method + R"(","params":)" + w.params + R"(,"id":"w"})";
}

// The write's answer over HTTP, its connection drawing on `budget` from
// its first byte.
json over_http(const Router& router, const Write& w, bool batch, const std::shared_ptr<net::MemoryBudget>& budget) {
  const Response response =
      routed(router, Method::Post, "/jsonrpc", batch ? "[" + request_of(w) + "]" : request_of(w), budget);
  EXPECT_EQ(response.status, 200u) << response.body;
  json answer = json::parse(response.body);
  // A batch refused the room of its answers is answered "busy" whole.
  if (!batch || answer.is_object()) return answer;
  EXPECT_EQ(answer.size(), 1u) << answer;
  return answer[0];
}

// The write's answer line on the newline listener's path, within `limit`.
json over_line(const app::AppState& state, const Write& w, std::size_t limit) {
  auto memory = std::make_shared<net::ConnectionMemory>(net::MemoryBudget::create(net::kMinimumMemoryBudget));
  auto line = run_sync(jsonrpc::answer_request(state, json::parse(request_of(w)), gate::ConnectionOrigin::Loopback,
                                               memory, 0, limit, "answer exceeds the line limit"));
  EXPECT_TRUE(line);
  return line ? json::parse(*line) : json();
}

// A write was stored and then answered "server busy" (its answer built
// after the store, out of a budget the store's work had spent), or its
// answer passed the line limit once the braid was stored: the client took
// the change as not made. Over every front end, with the budget's room (or
// the line limit) raised step by step from nothing, each answer must say
// what the store holds: refused with nothing changed, done with all of it
// stored, or stopped part way naming exactly what it stored; and the write
// is done once there is room for it.
TEST(WriteAnswers, EveryWriteIsAnsweredWithWhatItChanged) {
  constexpr std::size_t kStep = 128;
  constexpr std::size_t kEnough = 256 * 1024;
  for (const bool pooled : {false, true}) {
    for (const Front front : {Front::HttpSingle, Front::HttpBatch, Front::Line}) {
      for (const Write& w : writes()) {
        SCOPED_TRACE(std::string(w.what) + (pooled ? ", pooled store" : ", in-memory store") +
                     (front == Front::HttpSingle ? ", HTTP" : front == Front::HttpBatch ? ", HTTP batch" : ", line"));
        Stores stores(pooled);
        const auto state = state_over(stores.backend, gate::EnforcementMode::Permissive);
        for (const auto& name : w.before) {
          ASSERT_TRUE(run_sync(state.store->put(store::testing::make_braid(name), core::memory::unlimited())));
        }
        const Router router = server::create_router(state, {});
        auto budget = net::MemoryBudget::create(net::kMinimumMemoryBudget);
        std::size_t refusals = 0;
        bool done = false;
        for (std::size_t room = 0; room <= kEnough && !done; room += kStep) {
          const std::int64_t before = stored(state);
          json answer;
          if (front == Front::Line) {
            answer = over_line(state, w, room);
          } else {
            // Everything but `room` is held by another connection.
            auto other = std::make_shared<net::ConnectionMemory>(budget, 0);
            ASSERT_TRUE(other->try_grow(budget->limit() - room));
            answer = over_http(router, w, front == Front::HttpBatch, budget);
          }
          const Outcome o = outcome_of(answer);
          SCOPED_TRACE("room " + std::to_string(room) + ": " + answer.dump().substr(0, 300));
          // Past a disagreement the store no longer shows what one answer did.
          if (!store_matches(state, w, before, o)) break;
          // Refused before anything was stored, a write is busy: a retry may pass.
          if (o.said == Said::Partly) {
            EXPECT_FALSE(o.named.empty()) << "stopped part way, yet stored nothing";
          }
          if (o.said == Said::Refused) {
            ++refusals;
            // Over a line, the refusal itself may pass a limit this small:
            // the plain over-limit error is written in its place.
            if (front == Front::Line) {
              EXPECT_TRUE(o.message == "answer exceeds the line limit; nothing was changed" ||
                          o.message == "answer exceeds the line limit")
                  << o.message;
            } else {
              EXPECT_EQ(o.message, net::kBusyText);
            }
          }
          done = o.said == Said::Done;
          if (front != Front::Line) {
            EXPECT_EQ(budget->in_use(), 0u) << "the budget was not given back";
          }
        }
        EXPECT_TRUE(done) << "never done within " << kEnough << " bytes";
        EXPECT_GT(refusals, 0u) << "never refused: the sweep tested nothing";
      }
    }
  }
}

// A recording refused memory before it stored anything answered "Internal
// error: the server's memory budget is spent" with an empty list of the
// braids it stored: the caller could not tell that a retry may pass. It is
// "busy", with nothing added to the error; a recording refused after its
// first braid names what it stored.
TEST(WriteAnswers, ARecordingRefusedMemoryIsBusyUntilItStoredABraid) {
  const std::set<std::string> recordings = {"contribution.record_session", "contribution.record_dehydration",
                                            "contribution.record_provenance", "pipeline.attribute"};
  const std::string spent = "Internal error: " + std::string(core::memory::kBudgetSpent);
  std::size_t tried = 0;
  for (const Write& w : writes()) {
    if (!recordings.contains(w.method)) continue;
    ++tried;
    for (const int stored_first : {0, 1}) {
      SCOPED_TRACE(std::string(w.what) + ", refused after " + std::to_string(stored_first) + " stored");
      const auto budget = net::MemoryBudget::create(64 * net::kMiB);
      SwitchFixture fx(gate::EnforcementMode::Permissive, "oskel", budget);
      fx.backend.store->replace_on_put = true;
      fx.backend.store->failure = store::StoreError::budget_spent();
      // The put is refused a take while something else holds all the
      // budget has left: a retry once it lets go may pass.
      fx.backend.store->on_failing_put = [budget](core::memory::Allowance& a) {
        net::ConnectionMemory other(budget, 0);
        ASSERT_TRUE(other.hold_now(budget->limit() - budget->in_use()));
        // What the connection may hold of its own goes first; then a take
        // is refused.
        std::size_t taken = 0;
        while (taken <= 2 * net::kConnectionAllowance && a.take(4096)) taken += 4096;
        a.give_back(taken);
        EXPECT_TRUE(a.refused());
      };
      fx.backend.store->puts_before_failure = stored_first;
      Client client = fx.server.client();
      const json answer = rpc_call(client, w.method, w.params);
      const json expected =
          stored_first == 0
              ? json({{"code", -32603}, {"message", net::kBusyText}})
              : json({{"code", -32603},
                      {"message", spent},
                      {"data", {{"source_detail", spent}, {"stored_braid_ids", {w.stores.front()}}}}});
      EXPECT_EQ(answer["error"], expected) << answer.dump();
      fx.backend.store->puts_before_failure = -1;
      EXPECT_EQ(run_sync(fx.state.store->stored_count()).value(), static_cast<std::uint64_t>(stored_first));
    }
  }
  EXPECT_EQ(tried, recordings.size());
}

// The REST routes that change the store, the same way: 503 "busy" means
// nothing changed, and a change made is answered 201 or 204.
TEST(WriteAnswers, RestWritesAreAnsweredWithWhatTheyChanged) {
  const std::string gone = "urn:braid:" + sha("gone");
  const struct {
    const char* what;
    Method method;
    std::string target;
    std::string body;
    unsigned done;
    Write change;     // what a done change stores or removes
    bool needs_room;  // else it may draw nothing (a removal answers no text)
  } cases[] = {
      {"POST /braids", Method::Post, "/api/v1/braids",
       R"({"data_hash":"sha256:rest","mime_type":"text/plain","size":3,"was_attributed_to":"did:key:r",)"
       R"("tags":["t1","t2"]})",
       201, Write{"", "", "", {}, {"urn:braid:sha256:rest"}, 1}, true},
      {"DELETE /braids/{id}", Method::Delete, "/api/v1/braids/" + gone, "", 204,
       Write{"", "", "", {"gone"}, {}, -1, gone}, false},
  };
  constexpr std::size_t kStep = 64;
  for (const bool pooled : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (pooled ? ", pooled store" : ", in-memory store"));
      Stores stores(pooled);
      const auto state = state_over(stores.backend, gate::EnforcementMode::Permissive);
      for (const auto& name : c.change.before) {
        ASSERT_TRUE(run_sync(state.store->put(store::testing::make_braid(name), core::memory::unlimited())));
      }
      const Router router = server::create_router(state, {});
      auto budget = net::MemoryBudget::create(net::kMinimumMemoryBudget);
      std::size_t refusals = 0;
      bool done = false;
      for (std::size_t room = 0; room <= 64 * 1024 && !done; room += kStep) {
        const std::int64_t before = stored(state);
        auto other = std::make_shared<net::ConnectionMemory>(budget, 0);
        ASSERT_TRUE(other->try_grow(budget->limit() - room));
        const Response response = routed(router, c.method, c.target, c.body, budget);
        SCOPED_TRACE("room " + std::to_string(room) + ": " + std::to_string(response.status) + " " + response.body);
        Outcome o;
        if (response.status == c.done) {
          o.said = Said::Done;
        } else {
          ASSERT_EQ(response.status, 503u);
          o.message = response.body;
          ++refusals;
        }
        if (!store_matches(state, c.change, before, o)) break;
        done = o.said == Said::Done;
      }
      EXPECT_TRUE(done);
      if (c.needs_room) {
        EXPECT_GT(refusals, 0u) << "never refused: the sweep tested nothing";
      }
      EXPECT_EQ(budget->in_use(), 0u);
    }
  }
}

// A braid the store refuses as too large to be read back was answered as
// an internal error, though the fault is the request's; a recording that
// met one part way must still name what it stored before it.
TEST(WriteAnswers, ABraidTooLargeToStoreIsTheCallersError) {
  SwitchFixture fx;
  fx.backend.store->replace_on_put = true;
  fx.backend.store->failure = store::StoreError::too_large(9000, 4096);
  const std::string too_large = "Braid too large: " + fx.backend.store->failure.message;
  Client client = fx.server.client();

  fx.backend.store->puts_before_failure = 0;
  EXPECT_EQ(rpc_call(client, "braid.create", kCreate)["error"],
            json({{"code", -32602}, {"message", "Invalid params: " + too_large}}));

  fx.backend.store->puts_before_failure = 1;
  EXPECT_EQ(rpc_call(client, "contribution.record_session",
                     R"({"session_id":"s","source_ambrel":"svc","contributions":[)"
                     R"({"agent":"did:key:ann","role":"Creator","content_hash":"t:1"},)"
                     R"({"agent":"did:key:ann","role":"Creator","content_hash":"t:2"}]})")["error"],
            json({{"code", -32602},
                  {"message", "Invalid params: " + too_large},
                  {"data", {{"stored_braid_ids", {"urn:braid:t:1"}}}}}));

  fx.backend.store->puts_before_failure = 0;
  const Reply rest = client.post_json(
      "/api/v1/braids", R"({"data_hash":"sha256:big","mime_type":"text/plain","size":3,"was_attributed_to":"did:key:r"})");
  EXPECT_EQ(rest.status, 400u);
  EXPECT_EQ(json::parse(rest.body), json({{"error", "bad_request"}, {"message", "bad request: " + too_large}}));

  fx.backend.store->puts_before_failure = -1;
  EXPECT_EQ(run_sync(fx.state.store->stored_count()).value(), 1u);  // t:1 alone
}

}  // namespace
}  // namespace corvane::service::http::testing

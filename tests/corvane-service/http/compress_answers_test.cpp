// POST /compress stores several braids for one request (the session's
// braid, then its summary): it is answered with its outcome, "busy" only
// when nothing was stored.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../corvane-store-oskel/temp_dir.hpp"
#include "../rpc_harness.hpp"
#include "corvane-factory/copy_limits.hpp"
#include "corvane-service/net/memory_budget.hpp"
#include "corvane-store/memory_store.hpp"
#include "corvane-store-oskel/oskel_store.hpp"
#include "compress_session.hpp"
#include "routed_request.hpp"
#include "state_over.hpp"

namespace corvane::service::http::testing {
namespace {

using nlohmann::json;
using service::testing::run_sync;

// The session's long identifier, which both braids carry, makes each store
// take more than an answer keeps drawn ahead between two stores
// (AnswerMemory::kStep).
const std::string kSession = compress_session_body("sweep-" + std::string(8000, 's'));

// A store that hands every call to another and, once it has stored a
// braid, calls `stored` (on the pool, while the route waits for the put):
// another client taking what is left of the budget between two stores.
struct SqueezingStore final : store::BraidStore {
  SqueezingStore(std::shared_ptr<store::BraidStore> inner, std::function<void()> stored)
      : inner(std::move(inner)), stored(std::move(stored)) {}
  std::shared_ptr<store::BraidStore> inner;
  std::function<void()> stored;

  using Braid = core::braid::Braid;
  using Allowance = core::memory::Allowance;
  template <class T>
  using R = store::StoreResult<T>;

  [[nodiscard]] std::size_t index_key_room(const Braid& b) const override { return inner->index_key_room(b); }
  R<void> put(const Braid& b, Allowance& a) override {
    auto done = inner->put(b, a);
    if (done) stored();
    return done;
  }
  R<std::optional<store::AccessTerms>> put_if_replaceable(const Braid& b, const store::BraidCondition& c,
                                                          Allowance& a) override {
    auto done = inner->put_if_replaceable(b, c, a);
    if (done && !*done) stored();
    return done;
  }
  R<std::optional<Braid>> get(const core::types::BraidId& id, Allowance& a) override { return inner->get(id, a); }
  R<std::optional<Braid>> get_by_hash(const core::types::ContentHash& h, Allowance& a) override {
    return inner->get_by_hash(h, a);
  }
  R<std::vector<Braid>> get_all_by_hash(const core::types::ContentHash& h, Allowance& a) override {
    return inner->get_all_by_hash(h, a);
  }
  R<bool> remove(const core::types::BraidId& id, Allowance& a) override { return inner->remove(id, a); }
  R<bool> exists(const core::types::BraidId& id) override { return inner->exists(id); }
  R<bool> remove_if(const core::types::BraidId& id, const store::BraidCondition& c, Allowance& a) override {
    return inner->remove_if(id, c, a);
  }
  R<store::QueryResult> query(const store::QueryFilter& f, store::QueryOrder o, Allowance& a) override {
    return inner->query(f, o, a);
  }
  R<std::uint64_t> count(const store::QueryFilter& f) override { return inner->count(f); }
  R<std::uint64_t> stored_count() override { return inner->stored_count(); }
  R<std::vector<Braid>> by_agent(const core::agents::Did& agent, Allowance& a) override {
    return inner->by_agent(agent, a);
  }
  R<std::vector<Braid>> derived_from(const core::types::ContentHash& h, Allowance& a) override {
    return inner->derived_from(h, a);
  }
  R<void> put_activity(const core::activities::Activity& a) override { return inner->put_activity(a); }
  R<std::optional<core::activities::Activity>> get_activity(std::string_view id, Allowance& a) override {
    return inner->get_activity(id, a);
  }
  R<std::vector<core::activities::Activity>> activities_for_braid(const core::types::BraidId& id,
                                                                 Allowance& a) override {
    return inner->activities_for_braid(id, a);
  }
};

// The service over either store, whose connections draw on a budget of
// the smallest size. Squeezed, the store is reached through a
// SqueezingStore on the pool, and another client takes all that is left of
// the budget each time a braid is stored.
struct CompressService {
  CompressService(bool persistent, bool squeezed) {
    std::shared_ptr<store::BraidStore> inner;
    if (persistent) inner = store_oskel::open_braid_store(dir.file("braids.oskel")).value();
    if (squeezed) {
      if (!inner) inner = std::make_shared<store::MemoryStore>();
      inner = std::make_shared<SqueezingStore>(std::move(inner), [this] { take_all_left(); });
    }
    backend = std::make_shared<const backend::BraidBackend>(
        inner ? backend::BraidBackend::persistent(std::move(inner), pool.get_executor()) : backend::BraidBackend::memory());
    state = std::make_unique<app::AppState>(state_over(backend, gate::EnforcementMode::Permissive));
  }
  ~CompressService() {
    pool.join();
    state.reset();
    backend.reset();
  }

  // Everything but `room` is held by another connection, until let go.
  void leave(std::size_t room) {
    other = std::make_shared<net::ConnectionMemory>(budget, 0);
    ASSERT_TRUE(other->try_grow(budget->limit() - room));
  }
  void take_all_left() {
    const std::size_t left = budget->limit() - budget->in_use();
    if (left != 0) {
      EXPECT_TRUE(other->try_grow(left));
    }
  }
  void let_go() { other.reset(); }

  [[nodiscard]] std::uint64_t stored() const { return run_sync(state->store->stored_count()).value(); }
  [[nodiscard]] bool holds(const std::string& id) const {
    auto found = run_sync(state->store->get(core::types::BraidId(id), core::memory::unlimited()));
    return found && found->has_value();
  }

  store_oskel::testing::TempDir dir;
  boost::asio::thread_pool pool{1};
  std::shared_ptr<net::MemoryBudget> budget = net::MemoryBudget::create(net::kMinimumMemoryBudget);
  std::shared_ptr<net::ConnectionMemory> other;
  std::shared_ptr<const backend::BraidBackend> backend;
  std::unique_ptr<app::AppState> state;
};

Response post_compress(const Router& router, const std::shared_ptr<net::MemoryBudget>& budget) {
  return routed(router, Method::Post, "/api/v1/compress", kSession, budget);
}

// The route stored the session's braid, then was refused the memory of
// its summary's store (another client had taken what was left) and
// answered 503 "busy": the client took a write that was half made as not
// made. With the budget left free raised step by step from nothing, over
// both stores, with and without another client taking all that is left
// once a braid is stored, each answer must say what the store holds: 503
// with nothing stored, or 201 with every braid it names stored; and the
// compression is done once there is room for it.
TEST(CompressAnswers, BusyMeansNothingWasStored) {
  constexpr std::size_t kStep = 1024;
  constexpr std::size_t kEnough = 1024 * 1024;
  for (const bool squeezed : {false, true}) {
    for (const bool persistent : {false, true}) {
      SCOPED_TRACE(std::string(persistent ? "persistent store" : "in-memory store") +
                   (squeezed ? ", the budget taken once a braid is stored" : ""));
      CompressService service(persistent, squeezed);
      const Router router = server::create_router(*service.state, {});
      std::size_t refusals = 0;
      bool done = false;
      for (std::size_t room = 0; room <= kEnough && !done; room += kStep) {
        service.leave(room);
        const Response response = post_compress(router, service.budget);
        service.let_go();
        SCOPED_TRACE("room " + std::to_string(room) + ": " + std::to_string(response.status) + " " + response.body);
        if (response.status == 503) {
          ++refusals;
          EXPECT_EQ(json::parse(response.body)["message"], net::kBusyText);
          ASSERT_EQ(service.stored(), 0u) << "busy, yet stored";
        } else {
          ASSERT_EQ(response.status, 201u);
          const json answer = json::parse(response.body);
          ASSERT_EQ(answer["result_type"], "multiple");
          ASSERT_EQ(answer["braids"].size(), 1u);
          ASSERT_TRUE(answer["summary"].is_object());
          EXPECT_EQ(service.stored(), 2u);
          EXPECT_TRUE(service.holds(answer["braids"][0]["id"]));
          EXPECT_TRUE(service.holds(answer["summary"]["id"]));
          done = true;
        }
        EXPECT_EQ(service.budget->in_use(), 0u) << "the budget was not given back";
      }
      EXPECT_TRUE(done) << "never done within " << kEnough << " bytes";
      EXPECT_GT(refusals, 0u) << "never refused: the sweep tested nothing";
    }
  }
}

// A store failure after the session's braid was stored answered the bare
// error: the client could not tell that one braid of the two was stored.
// A failure part way now names the braids stored before it; one at the
// first braid is the plain error, nothing stored.
TEST(CompressAnswers, AFailurePartWayNamesWhatWasStored) {
  const struct {
    const char* what;
    int puts_before_failure;
    std::size_t stored;
  } cases[] = {
      {"the first store fails", 0, 0},
      {"the second store fails", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SwitchFixture fx;
    fx.backend.store->replace_on_put = true;
    fx.backend.store->puts_before_failure = c.puts_before_failure;
    Client client = fx.server.client();
    const Reply reply = client.post_json("/api/v1/compress", kSession);
    fx.backend.store->puts_before_failure = -1;
    EXPECT_EQ(reply.status, 500u);
    const json body = json::parse(reply.body);
    EXPECT_EQ(body["error"], "processing_error");
    EXPECT_EQ(body["message"], "store error: Internal error: disk full");
    ASSERT_EQ(run_sync(fx.state.store->stored_count()).value(), c.stored);
    if (c.stored == 0) {
      EXPECT_FALSE(body.contains("stored_braid_ids")) << reply.body;
      continue;
    }
    ASSERT_TRUE(body.contains("stored_braid_ids")) << reply.body;
    ASSERT_EQ(body["stored_braid_ids"].size(), 1u);
    const std::string id = body["stored_braid_ids"][0];
    EXPECT_TRUE(run_sync(fx.state.store->get(core::types::BraidId(id), core::memory::unlimited())).value().has_value());
  }
}

// The braid of a session's last committed vertex takes its data hash as
// its content hash and its agent: both go into the store's index keys,
// whose pages the store writes again for every braid near them, so one
// long key made later writes near it write it again. A vertex's data hash
// or agent past an identifier's length is refused, 400 naming the vertex,
// before anything is built; at the limit the session is stored.
TEST(CompressAnswers, AVertexIdentifierPastItsLengthIsRefused) {
  const std::size_t max = factory::kIdentifierMax;
  const struct {
    const char* what;
    const char* member;
    std::string value;
    unsigned status;
    std::string message;
  } cases[] = {
      {"a data hash at the limit", "data_hash", "sha256:" + std::string(max - 7, 'a'), 201, ""},
      {"an agent at the limit", "agent", "did:key:" + std::string(max - 8, 'a'), 201, ""},
      {"a data hash past it", "data_hash", "sha256:" + std::string(max - 6, 'b'), 400,
       "bad request: `vertices[1]` makes a braid whose content hash is 513 bytes, more than the 512 bytes allowed for "
       "an identifier"},
      {"an agent past it", "agent", "did:key:" + std::string(max - 7, 'b'), 400,
       "bad request: `vertices[1]` makes a braid whose agent is 513 bytes, more than the 512 bytes allowed for an "
       "identifier"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServiceFixture fx;
    Client client = fx.server.client();
    json session = json::parse(compress_session_body(c.what));
    session["vertices"][1][c.member] = c.value;
    const std::uint64_t before = run_sync(fx.state.store->stored_count()).value();
    const Reply reply = client.post_json("/api/v1/compress", session.dump());
    EXPECT_EQ(reply.status, c.status) << reply.body.substr(0, 300);
    if (c.status == 201) continue;
    EXPECT_EQ(json::parse(reply.body), json({{"error", "bad_request"}, {"message", c.message}}));
    EXPECT_EQ(run_sync(fx.state.store->stored_count()).value(), before);
  }
}

}  // namespace
}  // namespace corvane::service::http::testing

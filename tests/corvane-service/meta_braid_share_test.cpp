// A meta-braid is stored when reading it back fits the stored share of the
// memory budget, and refused as too large when it does not. Its summary
// text was counted twice, as reading it back held it twice: at a budget of
// 64 MiB (a share of 4 MiB) a 2 MiB criteria or session identifier was
// refused, "its decoded form would hold 4204272 bytes", though the braid
// holds the text once. Over JSON-RPC and the typed RPC, on both stores: a
// summary of half the share is stored and reads back within the share; one
// of the whole share is refused as too large, with nothing stored.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../corvane-store-oskel/temp_dir.hpp"
#include "corvane-core/encoding/api.hpp"
#include "corvane-service/app/app_state.hpp"
#include "corvane-service/jsonrpc/dispatcher.hpp"
#include "corvane-service/net/memory_budget.hpp"
#include "corvane-service/rpc/server.hpp"
#include "corvane-service/server/store_caches.hpp"
#include "corvane-store-oskel/oskel_store.hpp"
#include "memory/limited_allowance.hpp"
#include "meta_braid_answers.hpp"
#include "rpc_harness.hpp"

namespace corvane::service {
namespace {

using core::braid::SummaryType;
using core::types::BraidId;
using nlohmann::json;
using testing::run_sync;

constexpr std::size_t kBudget = 64 * net::kMiB;
constexpr std::size_t kShare = kBudget / backend::BraidBackend::kStoredShare;
const BraidId kMember("urn:braid:a member");

// The service as start-up makes it at kBudget: the in-memory store, or the
// persistent one with the caches of that budget.
struct ShareService {
  explicit ShareService(bool persistent) : state(make(persistent)) {}
  ~ShareService() { pool.join(); }

  app::AppState make(bool persistent) {
    auto backend = persistent ? backend::BraidBackend::persistent(
                                    store_oskel::open_braid_store(dir.file("braids.oskel"),
                                                                  server::budget_sized_caches(kBudget))
                                        .value(),
                                    pool.get_executor())
                              : backend::BraidBackend::memory();
    backend.set_stored_limit(kShare);
    app::AppOptions options;
    options.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    return app::AppState::with_store(std::make_shared<const backend::BraidBackend>(std::move(backend)),
                                     core::agents::Did("did:ambrel:test"), options);
  }
  [[nodiscard]] std::uint64_t stored() const { return run_sync(state.store->stored_count()).value(); }
  // The braid stored under `id`, read within the stored share.
  [[nodiscard]] std::optional<core::braid::Braid> read_back(const std::string& id) const {
    core::memory::testing::LimitedAllowance share(kShare);
    auto found = run_sync(state.store->get(BraidId(id), share));
    EXPECT_TRUE(found) << found.error().to_string();
    return found ? *found : std::nullopt;
  }

  store_oskel::testing::TempDir dir;
  boost::asio::thread_pool pool{1};
  app::AppState state;
};

// The whole budget, free, for one connection.
struct WholeBudget {
  std::shared_ptr<net::MemoryBudget> budget = net::MemoryBudget::create(kBudget);
  std::shared_ptr<net::ConnectionMemory> connection = std::make_shared<net::ConnectionMemory>(budget, 0);
};

struct ShareCase {
  const char* what;
  SummaryType summary;
  bool stored;
};
std::vector<ShareCase> share_cases() {
  const std::string half(kShare / 2, 'c');
  const std::string whole(kShare, 'c');
  return {
      {"criteria of half the share", SummaryType::Custom{half}, true},
      {"a session of half the share", SummaryType::Session{half}, true},
      {"criteria of the whole share", SummaryType::Custom{whole}, false},
      {"a session of the whole share", SummaryType::Session{whole}, false},
  };
}

// What the summary of a braid read back says.
const SummaryType& summary_of(const core::braid::Braid& braid) {
  return std::get<core::braid::BraidType::Collection>(braid.braid_type.value).summary_type;
}

TEST(MetaBraidShare, OverJsonRpcHalfTheShareIsStoredAndTheWholeShareIsTooLarge) {
  for (const bool persistent : {false, true}) {
    for (const auto& c : share_cases()) {
      SCOPED_TRACE(std::string(c.what) + (persistent ? ", persistent" : ", in memory"));
      ShareService service(persistent);
      WholeBudget budget;
      const json request = {{"jsonrpc", "2.0"},
                            {"method", "compression.create_meta_braid"},
                            {"params", {{"braid_ids", {kMember.str()}}, {"summary_type", json::parse(
                                                                             core::encoding::to_json_text(c.summary))}}},
                            {"id", 1}};
      auto line = run_sync(jsonrpc::answer_request(service.state, request, gate::ConnectionOrigin::Loopback,
                                                   budget.connection, 0, 64 * 1024 * 1024, "over the line limit"));
      ASSERT_TRUE(line);
      const json answer = json::parse(*line);
      testing::expect_created_or_too_large(answer, c.stored, service.stored());
      if (c.stored && answer.contains("result")) {
        const auto braid = service.read_back(answer["result"]["@id"].get<std::string>());
        ASSERT_TRUE(braid);
        EXPECT_TRUE(summary_of(*braid) == c.summary);
      }
    }
  }
}

TEST(MetaBraidShare, OverTheTypedRpcHalfTheShareIsStoredAndTheWholeShareIsTooLarge) {
  for (const bool persistent : {false, true}) {
    for (const auto& c : share_cases()) {
      SCOPED_TRACE(std::string(c.what) + (persistent ? ", persistent" : ", in memory"));
      ShareService service(persistent);
      const rpc::ServeCorvaneRpc serve(rpc::CorvaneServer::from_app_state(service.state, service.pool.get_executor()));
      WholeBudget budget;
      auto memory = std::make_shared<net::AnswerMemory>(budget.connection);
      const auto r = run_sync(serve.serve(
          rpc::CallContext{}, rpc::CorvaneRpcRequest{rpc::request::CreateMetaBraid{{kMember}, c.summary}}, *memory));
      const auto& created = r.get<12>();
      testing::expect_created_or_too_large(created, c.stored, service.stored());
      if (c.stored && created) {
        const auto braid = service.read_back(created->id.str());
        ASSERT_TRUE(braid);
        EXPECT_TRUE(summary_of(*braid) == c.summary);
      }
    }
  }
}

}  // namespace
}  // namespace corvane::service

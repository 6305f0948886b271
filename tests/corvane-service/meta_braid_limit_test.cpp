// A meta-braid that could never be stored is answered as too large, not
// "busy": its size is known from its members before it is built.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane-core/braid/braid_footprint.hpp"
#include "corvane-core/braid/meta_braid_floor.hpp"
#include "corvane-core/encoding/api.hpp"
#include "corvane-service/app/app_state.hpp"
#include "corvane-service/jsonrpc/dispatcher.hpp"
#include "corvane-service/net/memory_budget.hpp"
#include "corvane-service/rpc/server.hpp"
#include "meta_braid_answers.hpp"
#include "rpc_harness.hpp"

namespace corvane::service {
namespace {

using core::types::BraidId;
using nlohmann::json;
using testing::run_sync;

std::vector<BraidId> members(std::size_t count, std::size_t id_length) {
  std::vector<BraidId> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string id = "urn:braid:m" + std::to_string(i);
    if (id.size() < id_length) id.append(id_length - id.size(), 'x');
    out.emplace_back(std::move(id));
  }
  return out;
}

// The floor is what a front end compares with the stored limit: were it
// above what reading the meta-braid back holds, a braid the store would
// take could be refused as too large. Over short and long identifiers, one
// member and many, it stays at or below the decoded form's count.
TEST(MetaBraidFloor, NeverAboveWhatTheMetaBraidHoldsWhenReadBack) {
  const factory::BraidFactory factory(core::agents::Did("did:ambrel:test"));
  const struct {
    std::size_t count;
    std::size_t id_length;
  } cases[] = {{1, 0}, {1, 15}, {1, 16}, {1, 300}, {3, 0}, {100, 20}, {1000, 0}, {1000, 64}, {20000, 40}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " members of " + std::to_string(c.id_length) + " bytes");
    const auto ids = members(c.count, c.id_length);
    for (const auto& type : {core::braid::SummaryType{core::braid::SummaryType::Custom{"c"}},
                             core::braid::SummaryType{core::braid::SummaryType::Custom{std::string(100'000, 'c')}},
                             core::braid::SummaryType{core::braid::SummaryType::Session{"s"}}}) {
      auto braid = factory.meta_braid(ids, type, std::nullopt, core::memory::unlimited());
      ASSERT_TRUE(braid) << braid.error();
      const auto holds = core::braid::decoded_footprint(core::encoding::to_json_text(*braid));
      ASSERT_TRUE(holds);
      const std::size_t floor = core::braid::meta_braid_floor(ids, type);
      EXPECT_LE(floor, *holds);
      // Close enough to matter: the lists are most of a large meta-braid.
      if (c.count >= 1000) {
        EXPECT_GE(floor, *holds / 2);
      }
    }
  }
}

// The store's limit for one braid and what is left free of the budget
// when a meta-braid is asked for: a meta-braid whose lists pass what is
// free was refused by the factory's take of them ("busy"), though the
// store would refuse it as too large and no retry could succeed.
constexpr std::size_t kStoredLimit = 64 * 1024;
constexpr std::size_t kFree = 256 * 1024;
constexpr std::size_t kMembersTooLarge = 20000;  // lists of ~1 MiB

// An in-memory service whose store holds at most `limit` bytes a braid.
struct LimitedService {
  explicit LimitedService(std::size_t limit) : state(make(limit)) {}
  ~LimitedService() { pool.join(); }

  static app::AppState make(std::size_t limit) {
    auto backend = backend::BraidBackend::memory();
    backend.set_stored_limit(limit);
    app::AppOptions options;
    options.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    return app::AppState::with_store(std::make_shared<const backend::BraidBackend>(std::move(backend)),
                                     core::agents::Did("did:ambrel:test"), options);
  }
  [[nodiscard]] std::uint64_t stored() const { return run_sync(state.store->stored_count()).value(); }

  boost::asio::thread_pool pool{1};
  app::AppState state;
};

// A connection of a budget of which only kFree is left.
struct LittleLeft {
  LittleLeft() : others(budget->try_acquire(budget->limit() - kFree)) {}
  std::shared_ptr<net::MemoryBudget> budget = net::MemoryBudget::create(net::kMinimumMemoryBudget);
  std::optional<net::MemoryBudget::Grant> others;
  std::shared_ptr<net::ConnectionMemory> connection = std::make_shared<net::ConnectionMemory>(budget, 0);
};

// The decoded form of the meta-braid over `ids` as the service would make
// it, plus a little for its time stamp and identifier, which differ from
// call to call: a stored limit it is just under.
std::size_t just_above(const LimitedService& service, const std::vector<BraidId>& ids) {
  auto braid = service.state.factory->meta_braid(ids, core::braid::SummaryType::Custom{"c"}, std::nullopt,
                                                 core::memory::unlimited());
  return core::braid::decoded_footprint(core::encoding::to_json_text(braid.value())).value() + 64;
}

// The smallest member count whose meta-braid the store refuses at
// `limit`, of short identifiers: the one below it is just under.
std::size_t first_too_large(const LimitedService& service, std::size_t limit) {
  std::size_t n = 1;
  while (just_above(service, members(n * 2, 0)) <= limit) n *= 2;
  std::size_t lo = n, hi = n * 2;  // lo fits, hi does not
  while (hi - lo > 1) {
    const std::size_t mid = (lo + hi) / 2;
    (just_above(service, members(mid, 0)) <= limit ? lo : hi) = mid;
  }
  return hi;
}

// What each front end is tried with: lists passing what is left free, the
// first member count past the stored limit, and one fewer; and one member
// summarised by criteria past what is left free (it was taken from the
// answer's memory while the braid was built, "busy", or past the frame an
// answer may fill).
struct LimitCase {
  const char* what;
  std::size_t count;
  bool created;
  std::size_t criteria = 1;
};
std::vector<LimitCase> limit_cases() {
  LimitedService probe(kStoredLimit);
  const std::size_t too_large = first_too_large(probe, kStoredLimit);
  return {
      {"lists passing the free budget", kMembersTooLarge, false},
      {"just over the limit", too_large, false},
      {"just under the limit", too_large - 1, true},
      {"criteria passing the free budget", 1, false, 2 * kFree},
  };
}

// compression.create_meta_braid answered "server busy" to a meta-braid
// too large to be stored once its lists passed what was free: now -32602
// "Invalid params: Braid too large: …" with nothing stored, whether its
// lists pass the free budget or only the stored limit, and one just under
// the limit is still created.
TEST(MetaBraidLimit, OverJsonRpcATooLargeMetaBraidIsInvalidParamsNotBusy) {
  const auto request = [](std::size_t count, std::size_t criteria) {
    json ids = json::array();
    for (const auto& id : members(count, 0)) ids.push_back(id.str());
    return json{{"jsonrpc", "2.0"},
                {"method", "compression.create_meta_braid"},
                {"params",
                 {{"braid_ids", std::move(ids)}, {"summary_type", {{"Custom", {{"criteria", std::string(criteria, 'c')}}}}}}},
                {"id", 1}};
  };
  for (const auto& c : limit_cases()) {
    SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(c.count) + " members");
    LimitedService service(kStoredLimit);
    LittleLeft left;
    auto line = run_sync(jsonrpc::answer_request(service.state, request(c.count, c.criteria), gate::ConnectionOrigin::Loopback,
                                                 left.connection, 0, 64 * 1024 * 1024, "over the line limit"));
    ASSERT_TRUE(line);
    testing::expect_created_or_too_large(json::parse(*line), c.created, service.stored());
  }
}

// The typed CreateMetaBraid, the same: its invalid-input error "Braid too
// large: …" in place of "server busy".
TEST(MetaBraidLimit, OverTheTypedRpcATooLargeMetaBraidIsInvalidInputNotBusy) {
  for (const auto& c : limit_cases()) {
    SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(c.count) + " members");
    LimitedService service(kStoredLimit);
    const rpc::ServeCorvaneRpc serve(rpc::CorvaneServer::from_app_state(service.state, service.pool.get_executor()));
    LittleLeft left;
    auto answer = std::make_shared<net::AnswerMemory>(left.connection);
    const auto r = run_sync(serve.serve(
        rpc::CallContext{},
        rpc::CorvaneRpcRequest{rpc::request::CreateMetaBraid{
            members(c.count, 0), core::braid::SummaryType::Custom{std::string(c.criteria, 'c')}}},
        *answer));
    testing::expect_created_or_too_large(r.get<12>(), c.created, service.stored());
  }
}

}  // namespace
}  // namespace corvane::service

// What the typed RPC's AgentContributions takes of its memory while it
// finds an agent's shares, and what its answer keeps.
#include <algorithm>

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "braid_fixture.hpp"
#include "corvane-core/braid/footprint.hpp"
#include "corvane-service/rpc/server.hpp"
#include "memory/limited_allowance.hpp"
#include "rpc_harness.hpp"

namespace corvane::service::rpc {
namespace {

using core::memory::testing::LimitedAllowance;
using service::testing::memory_state;
using service::testing::run_sync;

// Each braid's attribution chain was found on the answer's memory and never
// given back: an agent with many braids held a chain per braid until its
// answer was written, and was answered "server busy" under an allowance
// that holds its braids, one chain and its answer. Each chain's take now
// goes back once its share is read, the braids read go back with the call,
// and the answer keeps only what its copies of the identifiers hold.
TEST(RpcContributionsMemory, EachChainGoesBackOnceItsShareIsRead) {
  boost::asio::thread_pool pool(2);
  // One chain at a time.
  auto state = memory_state({{"RPC_MAX_CONCURRENT_REQUESTS", "1"}});
  constexpr std::size_t kBraids = 24;
  for (std::size_t i = 0; i < kBraids; ++i) {
    ASSERT_TRUE(run_sync(state.store->put(store::testing::make_braid("share" + std::to_string(i), i + 1),
                                          core::memory::unlimited())));
  }
  const CorvaneServer server = CorvaneServer::from_app_state(state, pool.get_executor());
  const core::agents::Did alice("did:key:alice");

  // What reading the braids takes, at its peak and once read, and the
  // largest chain of one of them.
  LimitedAllowance reading;
  const auto braids = run_sync(state.store->by_agent(alice, reading));
  ASSERT_TRUE(braids);
  ASSERT_EQ(braids->size(), kBraids);
  std::size_t chain = 0;
  for (const auto& b : *braids) {
    LimitedAllowance one;
    ASSERT_TRUE(factory::AttributionCalculator().calculate_single(b, one));
    chain = std::max(chain, one.taken());
  }

  const auto counting = std::make_shared<LimitedAllowance>();
  const auto answer = run_sync(server.agent_contributions(alice, std::nullopt, *counting));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->braid_count, kBraids);
  EXPECT_EQ(answer->total_share, static_cast<double>(kBraids));
  const std::size_t ids = core::braid::footprint(answer->braid_ids, core::braid::Texts::Owned);
  ASSERT_GT(ids, 0u);
  EXPECT_EQ(counting->taken(), ids);
  EXPECT_FALSE(counting->over_returned());
  EXPECT_LE(counting->peak(), std::max(reading.peak(), reading.taken() + ids + chain));

  // Within just that it is answered; short of what the braids and the
  // copies hold it is refused, and gives back all it took.
  const std::pair<std::size_t, bool> limits[] = {{counting->peak(), true},
                                                 {std::max(reading.peak(), reading.taken() + ids) - 1, false}};
  for (const auto& [limit, answered] : limits) {
    SCOPED_TRACE(limit);
    const auto limited = std::make_shared<LimitedAllowance>(limit);
    const auto within = run_sync(server.agent_contributions(alice, std::nullopt, *limited));
    EXPECT_EQ(within.has_value() && !limited->refused(), answered);
    EXPECT_EQ(limited->taken(), answered ? ids : 0u);
    EXPECT_FALSE(limited->over_returned());
  }
  pool.join();
}

}  // namespace
}  // namespace corvane::service::rpc

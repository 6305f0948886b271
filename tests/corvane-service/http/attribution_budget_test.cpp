// The REST attribution routes within the memory budget. Their answer's
// records of the contributors were refused "busy" (503 with Retry-After)
// whatever the refusal, though one past the whole budget can never pass:
// on an idle server a chain whose records pass the budget was answered 503
// on every retry. Such a refusal is 413 payload_too_large, naming the
// figure, as on every other route.
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../budget_waits.hpp"
#include "../rpc_harness.hpp"
#include "routed_request.hpp"
#include "corvane-service/net/memory_budget.hpp"
#include "state_over.hpp"

namespace corvane::service::http::testing {
namespace {

using service::testing::run_sync;

// A braid of content hash `hash` whose generating activity credits one
// agent in a custom role of `role` bytes of quotes: an answer's record of
// a contributor names its role as quoted text, twice as long, so that the
// records hold more than walking the braid's ancestry did.
core::braid::Braid credited_in_a_long_role(const std::string& hash, std::size_t role) {
  return core::braid::Braid::builder()
      .data_hash(core::types::ContentHash(hash))
      .mime_type("text/plain")
      .with_size(1)
      .attributed_to(core::agents::Did("did:key:owner"))
      .generated_by(core::activities::Activity::builder(core::activities::ActivityType::Kind::Creation)
                        .associated_with(core::agents::AgentAssociation(
                            core::agents::Did("did:key:x"), core::agents::AgentRole::custom(std::string(role, '"'))))
                        .build())
      .build()
      .value();
}

// Each route over chains whose records hold more and more, at the smallest
// budget with the server otherwise idle: every answer is the chain's, or
// 413 naming more than the budget (what it needed), never 503. With 4 to
// 6 MiB of role the chain fits the budget and the records of attribution
// do not (those of rewards name no role); with 8 MiB the chain does not.
TEST(AttributionWithinTheBudget, PastTheWholeBudgetIsTooLargeNeverBusy) {
  const auto backend = std::make_shared<const backend::BraidBackend>(backend::BraidBackend::memory());
  const auto state = state_over(backend, gate::EnforcementMode::Permissive);
  const Router router = server::create_router(state, {});
  const auto budget = net::MemoryBudget::create(net::kMinimumMemoryBudget);
  const struct {
    const char* what;
    Method method;
    const char* target;
    std::string body;
  } cases[] = {
      {"GET attribution", Method::Get, "/api/v1/attribution/{}", ""},
      {"POST rewards", Method::Post, "/api/v1/attribution/{}/rewards", R"({"total_value":100.0})"},
  };
  std::size_t too_large[2] = {0, 0};
  std::size_t answered[2] = {0, 0};
  for (const std::size_t role : {std::size_t{64 * 1024}, 4 * net::kMiB, 5 * net::kMiB, 6 * net::kMiB, 8 * net::kMiB}) {
    // One chain at a time: the store holds only the braid asked about.
    const std::string hash = fmt::format("sha256:role-{}", role);
    ASSERT_TRUE(run_sync(state.store->put(credited_in_a_long_role(hash, role), core::memory::unlimited())));
    for (std::size_t i = 0; i < 2; ++i) {
      const auto& c = cases[i];
      SCOPED_TRACE(fmt::format("{}, a role of {} bytes", c.what, role));
      {
        const Response response = routed(router, c.method, fmt::format(fmt::runtime(c.target), hash), c.body, budget);
        SCOPED_TRACE(fmt::format("{} {}", response.status, response.body.substr(0, 200)));
        if (response.status == 200) {
          ++answered[i];
        } else {
          ASSERT_EQ(response.status, 413u);
          EXPECT_TRUE(
              response.body.starts_with(R"({"error":"payload_too_large","message":"serving it needs at least )"));
          EXPECT_GT(service::testing::needed_figure(response.body), budget->limit());
          ++too_large[i];
        }
      }
      EXPECT_EQ(budget->in_use(), 0u);
    }
    ASSERT_TRUE(run_sync(state.store->remove(core::types::BraidId("urn:braid:" + hash), core::memory::unlimited())));
  }
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_GT(answered[i], 0u) << "never answered: the sweep tested nothing";
    EXPECT_GT(too_large[i], 0u) << "never refused: the sweep tested nothing";
  }
}

}  // namespace
}  // namespace corvane::service::http::testing

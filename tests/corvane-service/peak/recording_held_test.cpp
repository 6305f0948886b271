// What a recording holds of the identifiers of the braids it will store. It
// kept them as a list of copies for the whole call and built them once more
// as a JSON array only to measure that array's text, none of it drawn on
// the memory budget: for a session of many small contributions, twice the
// answer's own list of them, which the budget does see. Until its answer is
// held, a recording holds no more than its answer drew and a small scratch:
// the identifiers are read from the call's params when needed.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane-service/app/app_state.hpp"
#include "corvane-service/backend/braid_backend.hpp"
#include "corvane-service/jsonrpc/recording.hpp"
#include "corvane-service/net/memory_budget.hpp"
#include "counting_allocator.hpp"

namespace corvane::service::peak {
namespace {

// A session of this many contributions, each named by a content hash of 71
// bytes, fits in a line of 8 MiB.
constexpr std::size_t kBraids = 100'000;
// What a recording may hold besides what its answer drew: a content hash
// read from the params at a time, an identifier composed from it.
constexpr std::size_t kScratch = 4096;

TEST(RecordingHeld, ItsIdentifiersOnlyInItsAnswer) {
  app::AppOptions options;
  options.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  const auto state = app::AppState::with_store(
      std::make_shared<const backend::BraidBackend>(backend::BraidBackend::memory()), core::agents::Did("did:key:s"),
      options);
  auto budget = net::MemoryBudget::create(512 * net::kMiB);
  auto memory = std::make_shared<net::AnswerMemory>(std::make_shared<net::ConnectionMemory>(budget, 0));
  const auto hash_of = [](std::size_t i, std::string& hash) { hash = fmt::format("sha256:{:064}", i); };

  const std::size_t before = allocator_held();
  reset_allocator_peak();
  jsonrpc::Recording recording(state, access::Caller{}, *memory, kBraids, hash_of);
  nlohmann::json answer = nlohmann::json::object();
  answer["braid_ids"] = recording.planned_value();
  answer["braids_created"] = recording.planned();
  ASSERT_TRUE(recording.hold(answer));
  ASSERT_EQ(answer["braid_ids"].size(), kBraids);
  const std::size_t held = allocator_held() - before;
  const std::size_t peak = allocator_peak() - before;
  const std::size_t drew = memory->taken();
  RecordProperty("held", std::to_string(held));
  RecordProperty("peak", std::to_string(peak));
  RecordProperty("drew", std::to_string(drew));
  EXPECT_LE(held, drew + kScratch) << fmt::format("held {} bytes, drew {}", held, drew);
  EXPECT_LE(peak, drew + kScratch) << fmt::format("held {} bytes at the peak, drew {}", peak, drew);
}

}  // namespace
}  // namespace corvane::service::peak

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

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../corvane-store/forwarding_store.hpp"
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
  ASSERT_TRUE(recording.hold(std::move(answer)));
  const std::size_t held = allocator_held() - before;
  const std::size_t peak = allocator_peak() - before;
  const std::size_t drew = memory->taken();
  RecordProperty("held", std::to_string(held));
  RecordProperty("peak", std::to_string(peak));
  RecordProperty("drew", std::to_string(drew));
  EXPECT_LE(held, drew + kScratch) << fmt::format("held {} bytes, drew {}", held, drew);
  EXPECT_LE(peak, drew + kScratch) << fmt::format("held {} bytes at the peak, drew {}", peak, drew);
  EXPECT_EQ(recording.answer()["braid_ids"].size(), kBraids);
}

// A store that keeps nothing: what the process holds is the recording's.
struct DiscardingStore final : store::testing::ForwardingStore {
  store::StoreResult<std::optional<store::AccessTerms>> put_if_replaceable(const core::braid::Braid&,
                                                                            const store::BraidCondition&,
                                                                            core::memory::Allowance&) override {
    return std::optional<store::AccessTerms>();
  }
};

// A recording stopped part way built the list of the braids it stored
// beside the answer it held, none of it drawn: for a long session, as
// much again as the answer's own list, when the budget is spent or the
// service stops. The list is now built in the room the answer gives back,
// with what was taken beside it for an answer that does not list them.
TEST(RecordingHeld, TheListOfWhatAStoppedRecordingStoredIsDrawn) {
  constexpr std::size_t kStored = 5000;
  const struct {
    const char* what;
    bool lists;  // whether the answer lists the braids, as the contribution methods' do
  } cases[] = {
      {"an answer listing every braid", true},
      {"an answer naming none", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    boost::asio::thread_pool pool(1);
    app::AppOptions options;
    options.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    const auto state = app::AppState::with_store(
        std::make_shared<const backend::BraidBackend>(
            backend::BraidBackend::persistent(std::make_shared<DiscardingStore>(), pool.get_executor())),
        core::agents::Did("did:key:s"), options);
    auto budget = net::MemoryBudget::create(512 * net::kMiB);
    auto memory = std::make_shared<net::AnswerMemory>(std::make_shared<net::ConnectionMemory>(budget, 0));
    const auto hash_of = [](std::size_t i, std::string& hash) { hash = fmt::format("sha256:{:064}", i); };
    boost::asio::io_context io;

    const std::size_t before = allocator_held();
    jsonrpc::Recording recording(state, access::Caller{}, *memory, kStored + 1, hash_of);
    nlohmann::json answer = nlohmann::json::object();
    if (c.lists) answer["braid_ids"] = recording.planned_value();
    answer["braids_created"] = recording.planned();
    ASSERT_TRUE(recording.hold(std::move(answer)));
    const auto store_all = [&]() -> boost::asio::awaitable<bool> {
      std::string hash;
      for (std::size_t i = 0; i < kStored; ++i) {
        hash_of(i, hash);
        auto stored = co_await recording.store(
            recording.build(hash, "text/plain", 1, "did:key:a", std::nullopt, core::types::TessmarkAttributes{}));
        if (!stored) co_return false;
      }
      co_return true;
    };
    auto all = boost::asio::co_spawn(io, store_all(), boost::asio::use_future);
    io.run();
    ASSERT_TRUE(all.get());
    pool.join();

    // The next braid could never be stored: the call stops, naming the
    // braids it stored.
    reset_allocator_peak();
    auto stopped = recording.storable(static_cast<std::size_t>(-1) / 2);
    ASSERT_FALSE(stopped);
    ASSERT_EQ(stopped.error().data_members["stored_braid_ids"].size(), kStored);
    const std::size_t held = allocator_held() - before;
    const std::size_t peak = allocator_peak() - before;
    const std::size_t drew = memory->taken();
    RecordProperty(fmt::format("{} held", c.what), std::to_string(held));
    RecordProperty(fmt::format("{} peak", c.what), std::to_string(peak));
    RecordProperty(fmt::format("{} drew", c.what), std::to_string(drew));
    EXPECT_LE(held, drew + kScratch) << fmt::format("held {} bytes, drew {}", held, drew);
    EXPECT_LE(peak, drew + kScratch) << fmt::format("held {} bytes at the peak, drew {}", peak, drew);
  }
}

}  // namespace
}  // namespace corvane::service::peak

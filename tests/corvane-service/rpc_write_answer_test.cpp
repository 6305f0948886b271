// The typed RPC's writes are answered with their outcome: a write holds the
// room of its answer, and what the braid it stores holds, before it changes
// anything, so that "server busy" or the frame limit's error always means
// nothing was changed, and a change that was made is answered as made.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "braid_fixture.hpp"
#include "budget_waits.hpp"
#include "corvane-core/encoding/api.hpp"
#include "corvane-service/net/memory_budget.hpp"
#include "corvane-service/rpc/frame.hpp"
#include "corvane-service/rpc/server.hpp"
#include "forwarding_store.hpp"
#include "rpc_harness.hpp"

namespace corvane::service::rpc {
namespace {

using core::types::BraidId;
using service::testing::memory_state;
using service::testing::RpcHarness;
using service::testing::run_sync;
using TextRoom = net::AnswerMemory::TextRoom;

const RpcError kBusy = RpcError::internal(std::string(net::kBusyText));

CreateBraidRequest content_request(std::string_view content, std::size_t description = 0) {
  CreateBraidRequest r;
  r.data_hash = core::hash::sha256(content);
  r.mime_type = "text/plain";
  r.size = content.size();
  if (description != 0) {
    core::types::BraidMetadata meta;
    meta.description = core::types::SharedText(std::string(description, 'd'));
    r.metadata = std::move(meta);
  }
  return r;
}

// Reads the store directly, as nothing of the service would.
bool stored(const app::AppState& state, const BraidId& id) {
  return state.store->store()->get(id, core::memory::unlimited())->has_value();
}
std::uint64_t stored_braids(const app::AppState& state) { return *state.store->store()->count({}); }

// One writing operation: what is stored before it, its request, whether
// the store shows it done, and the compact size of the outcome it answered.
struct WriteOp {
  const char* name;
  std::function<void(const app::AppState&)> before;
  CorvaneRpcRequest request;
  std::function<bool(const app::AppState&)> done;
  std::function<std::optional<std::size_t>(const CorvaneRpcResponse&)> answered;  // none: an error
  std::function<std::optional<RpcError>(const CorvaneRpcResponse&)> error;
};

template <std::size_t I>
WriteOp write_op(const char* name, std::function<void(const app::AppState&)> before, CorvaneRpcRequest request,
                 std::function<bool(const app::AppState&)> done) {
  return WriteOp{name, std::move(before), std::move(request), std::move(done),
                 [](const CorvaneRpcResponse& r) -> std::optional<std::size_t> {
                   const auto& outcome = r.get<I>();
                   if (!outcome) return std::nullopt;
                   return core::encoding::compact_size(outcome);
                 },
                 [](const CorvaneRpcResponse& r) -> std::optional<RpcError> {
                   const auto& outcome = r.get<I>();
                   if (outcome) return std::nullopt;
                   return outcome.error();
                 }};
}

std::vector<WriteOp> write_ops() {
  const auto nothing = [](const app::AppState&) {};
  const BraidId doomed = store::testing::make_braid("doomed").id;
  const CreateBraidRequest create = content_request("written", 300);
  const BraidId created("urn:braid:" + create.data_hash.str());
  return {
      write_op<0>("CreateBraid", nothing, CorvaneRpcRequest{request::CreateBraid{create}},
                  [created](const app::AppState& s) { return stored(s, created); }),
      write_op<12>("CreateMetaBraid", nothing,
                   CorvaneRpcRequest{request::CreateMetaBraid{{BraidId(std::string("urn:braid:member"))},
                                                              core::braid::SummaryType::Custom{"c"}}},
                   [](const app::AppState& s) { return stored_braids(s) == 1; }),
      write_op<4>(
          "DeleteBraid",
          [](const app::AppState& s) {
            ASSERT_TRUE(s.store->store()->put(store::testing::make_braid("doomed"), core::memory::unlimited()));
          },
          CorvaneRpcRequest{request::DeleteBraid{doomed}}, [doomed](const app::AppState& s) { return !stored(s, doomed); }),
  };
}

// A fresh store with what the operation needs, and the server over it.
struct WriteFixture {
  explicit WriteFixture(const WriteOp& op) : state(memory_state()), serve(CorvaneServer::from_app_state(state, pool.get_executor())) {
    op.before(state);
  }
  ~WriteFixture() { pool.join(); }

  boost::asio::thread_pool pool{1};
  app::AppState state;
  ServeCorvaneRpc serve;
};

// The transport's plan for the answer of a write, as a connection's: past
// `limit` bytes it is too large for a frame; else its room is reserved on
// the answer's memory. It notes what it was asked for, and whether the
// write had already changed the store then.
struct FramePlan {
  explicit FramePlan(std::size_t limit = 0) : limit(limit) {}

  std::size_t limit;
  std::size_t asked = 0;
  std::optional<bool> done_when_held;

  void set_on(net::AnswerMemory& answer, const WriteOp& op, const app::AppState& state) {
    answer.plan_text(
        [this, &answer, &op, &state](std::size_t bytes) {
          asked = bytes;
          done_when_held = op.done(state);
          if (bytes > limit) return TextRoom::TooLarge;
          return answer.reserve(bytes) ? TextRoom::Held : TextRoom::Busy;
        },
        "response exceeds the frame limit");
  }
};

// A write measured its answer only once it had stored it, and the transport
// drew its frame only once it was written: an answer too large for a frame
// came after the change was made (the client told it failed), and a
// refusal to hold it answered "server busy" for a braid stored all the
// same. Every write now asks for its answer's room first, and a frame limit
// one byte short of it refuses the write with nothing changed.
TEST(RpcWriteAnswer, AnAnswerPastTheFrameLimitIsRefusedBeforeAnythingChanges) {
  for (const WriteOp& op : write_ops()) {
    SCOPED_TRACE(op.name);
    // What the answer needs, as the write asks for it.
    std::size_t needs = 0;
    {
      WriteFixture f(op);
      FramePlan plan;
      auto answer = service::testing::answer_memory();
      plan.set_on(*answer, op, f.state);
      const auto r = run_sync(f.serve.serve(CallContext{}, op.request, *answer));
      EXPECT_EQ(op.error(r), RpcError::internal("response exceeds the frame limit; nothing was changed"));
      EXPECT_FALSE(op.done(f.state));
      ASSERT_NE(plan.asked, 0u);
      needs = plan.asked;
    }
    for (const std::size_t limit : {needs - 1, needs}) {
      SCOPED_TRACE(limit);
      WriteFixture f(op);
      FramePlan plan{limit};
      auto answer = service::testing::answer_memory();
      plan.set_on(*answer, op, f.state);
      const auto r = run_sync(f.serve.serve(CallContext{}, op.request, *answer));
      EXPECT_EQ(plan.done_when_held, false);
      if (limit < needs) {
        EXPECT_EQ(op.error(r), RpcError::internal("response exceeds the frame limit; nothing was changed"));
        EXPECT_FALSE(op.done(f.state));
      } else {
        ASSERT_EQ(op.error(r), std::nullopt) << *op.error(r);
        EXPECT_TRUE(op.done(f.state));
        // What it asked for is the outcome it answered, as encoded.
        EXPECT_EQ(op.answered(r), plan.asked);
      }
    }
  }
}

// Under every amount of memory left, byte by byte, a write either answers
// "server busy" with nothing changed or is done and answered as done, its
// answer's room held before the change: never busy after the change was
// made.
TEST(RpcWriteAnswer, UnderAnyMemoryLeftBusyMeansNothingChanged) {
  for (const WriteOp& op : write_ops()) {
    SCOPED_TRACE(op.name);
    WriteFixture f(op);
    auto budget = net::MemoryBudget::create(net::kMinimumMemoryBudget);
    bool answered = false;
    std::size_t left = 0;
    for (; left <= 64 * 1024 && !answered; ++left) {
      auto others = budget->try_acquire(budget->limit() - left);
      ASSERT_TRUE(others);
      // No allowance of its own: every byte comes from what is left.
      auto answer = std::make_shared<net::AnswerMemory>(std::make_shared<net::ConnectionMemory>(budget, 0));
      FramePlan plan{kMaxFramePayload};
      plan.set_on(*answer, op, f.state);
      const auto r = run_sync(f.serve.serve(CallContext{}, op.request, *answer));
      if (const auto error = op.error(r)) {
        ASSERT_EQ(*error, kBusy) << left;
        ASSERT_FALSE(op.done(f.state)) << left;
      } else {
        EXPECT_TRUE(op.done(f.state));
        EXPECT_EQ(plan.done_when_held, false);
        EXPECT_EQ(op.answered(r), plan.asked);
        answered = true;
      }
    }
    EXPECT_TRUE(answered) << "still busy with " << left << " bytes left";
    // Refused or done, what the write held went back with its answer.
    EXPECT_EQ(budget->in_use(), 0u);
  }
}

// A store that refuses a braid whose decoded form is too large to be read
// back within the budget.
struct TooLargeStore final : store::testing::ForwardingStore {
  store::StoreResult<void> put(const Braid&, Allowance&) override {
    return tl::unexpected(store::StoreError::too_large(5000, 4096));
  }
  store::StoreResult<std::optional<store::AccessTerms>> put_if_replaceable(const Braid& b, const store::BraidCondition&,
                                                                           Allowance& a) override {
    if (auto done = put(b, a); !done) return tl::unexpected(std::move(done.error()));
    return std::optional<store::AccessTerms>();
  }
};

// A braid the store refuses as too large was answered as a store failure,
// as if the server had failed; it is the caller's input that is at fault.
TEST(RpcWriteAnswer, ABraidTooLargeToStoreIsInvalidInput) {
  boost::asio::thread_pool pool(1);
  auto store = std::make_shared<TooLargeStore>();
  app::AppOptions options;
  options.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  auto state = app::AppState::with_store(
      std::make_shared<const backend::BraidBackend>(backend::BraidBackend::persistent(store, pool.get_executor())),
      core::agents::Did("did:ambrel:test"), options);
  const ServeCorvaneRpc serve(CorvaneServer::from_app_state(state, pool.get_executor()));
  const auto created =
      service::testing::serve_sync(serve, CorvaneRpcRequest{request::CreateBraid{content_request("large")}}).get<0>();
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(),
            RpcError::invalid_input("Braid too large: its decoded form would hold 5000 bytes, more than the 4096 "
                                    "bytes one stored braid may hold"));
  pool.join();
}

// A store whose writes stop once done, until the test lets them go on.
struct PausingStore final : store::testing::ForwardingStore {
  store::StoreResult<void> put(const Braid& b, Allowance& a) override {
    auto done = inner.put(b, a);
    std::unique_lock lock(mu);
    stored = true;
    changed.notify_all();
    changed.wait(lock, [this] { return resumed; });
    return done;
  }
  store::StoreResult<std::optional<store::AccessTerms>> put_if_replaceable(const Braid& b, const store::BraidCondition&,
                                                                           Allowance& a) override {
    if (auto done = put(b, a); !done) return tl::unexpected(std::move(done.error()));
    return std::optional<store::AccessTerms>();
  }
  // Whether a write is done and waits (boundedly).
  bool wait_until_stored() {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, std::chrono::minutes(1), [this] { return stored; });
  }
  void resume() {
    std::lock_guard lock(mu);
    resumed = true;
    changed.notify_all();
  }

  std::mutex mu;
  std::condition_variable changed;
  bool stored = false;   // guarded by mu
  bool resumed = false;  // guarded by mu
};

// The connection drew the frame of a write's answer only once the write was
// done: when others had taken the budget meanwhile, the client was told
// "server busy" for a braid that was stored. Here the budget is spent while
// the braid is being stored, and what the request's decoded form gives
// back after it goes to a waiter. The frame's room is now held before the
// braid is stored, and the answer goes out all the same.
TEST(RpcWriteAnswer, AStoredBraidIsAnsweredWhenTheBudgetWasSpentMeanwhile) {
  auto budget = net::MemoryBudget::create(net::kMinimumMemoryBudget);
  boost::asio::thread_pool pool(1);
  auto store = std::make_shared<PausingStore>();
  app::AppOptions app_options;
  app_options.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  auto state = app::AppState::with_store(
      std::make_shared<const backend::BraidBackend>(backend::BraidBackend::persistent(store, pool.get_executor())),
      core::agents::Did("did:ambrel:test"), app_options);
  RpcListenerOptions options;
  options.connection.memory = budget;
  boost::asio::io_context waiting;
  {
    RpcHarness h(state, options);
    auto client = h.connect();
    // Its answer, past the connection's own allowance, draws on the budget.
    const CorvaneRpcRequest create{request::CreateBraid{content_request("spent", 1 << 20)}};
    const auto frame = request_frame(1, create, RelativeDeadline{10, 0});
    const auto decoded = core::encoding::decoded_footprint<ClientMessage>(
        std::span(frame).subspan(kFrameHeaderSize));
    ASSERT_TRUE(decoded);
    // However the test ends, the write it holds goes on.
    struct ResumeOnExit {
      PausingStore& store;
      ~ResumeOnExit() { store.resume(); }
    } resume_on_exit{*store};
    ASSERT_TRUE(client.send_raw(frame));
    ASSERT_TRUE(store->wait_until_stored());
    auto others = budget->try_acquire(budget->limit() - budget->in_use());
    ASSERT_TRUE(others);
    // Served as the connection lets go of them: what the decoded request
    // holds, and then as much as the answer's frame (its room given back
    // before the answer was written, or its buffer after).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    auto waiter = boost::asio::co_spawn(waiting, budget->acquire(*decoded - 64 * 1024, deadline), boost::asio::use_future);
    auto second = boost::asio::co_spawn(waiting, budget->acquire(std::size_t{1} << 20, deadline), boost::asio::use_future);
    std::jthread waits([&] { waiting.run(); });
    ASSERT_TRUE(service::testing::eventually([&] { return budget->waiting() == 2; }));
    store->resume();
    auto answer = client.receive();
    waits.join();
    auto waited = waiter.get();
    auto waited_second = second.get();
    ASSERT_TRUE(answer) << answer.error();
    const auto& created = std::get<CorvaneRpcResponse>(answer->body).get<0>();
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(created->metadata.description->view().size(), std::size_t{1} << 20);
    EXPECT_TRUE(stored(state, created->id));
    others.reset();
    waited = {};
    waited_second = {};
    service::testing::expect_given_back(*budget);
  }
  pool.join();
}

// The answer of a write past the 8 MiB frame limit was found too large
// only when it was written, after the braid was stored. Its request fits in
// a frame, its answer (the braid, with what the service adds) does not: it
// is refused and nothing is stored.
TEST(RpcWriteAnswer, AWriteWhoseAnswerPassesTheFrameLimitStoresNothing) {
  RpcHarness h(memory_state());
  auto client = h.connect();
  CreateBraidRequest create = content_request("framed", 1);
  // The description grown until the request's payload is the limit.
  const auto payload = [&] {
    return core::encoding::compact_size(ClientMessage{
        RequestMessage{RequestContext{RelativeDeadline{10, 0}, {}}, 1, CorvaneRpcRequest{request::CreateBraid{create}}}});
  };
  for (std::size_t size = payload(); size != kMaxFramePayload; size = payload()) {
    const std::size_t now = create.metadata->description->view().size();
    create.metadata->description = core::types::SharedText(std::string(now + kMaxFramePayload - size, 'd'));
  }
  auto answer = client.call(CorvaneRpcRequest{request::CreateBraid{create}});
  ASSERT_TRUE(answer) << answer.error();
  const auto& created = std::get<CorvaneRpcResponse>(answer->body).get<0>();
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), RpcError::internal("response exceeds 8 MiB frame limit; nothing was changed"));
  EXPECT_EQ(stored_braids(h.state()), 0u);
  // The connection goes on.
  auto probe = client.call(CorvaneRpcRequest{request::GetBraidByHash{create.data_hash}});
  ASSERT_TRUE(probe) << probe.error();
  const auto& found = std::get<CorvaneRpcResponse>(probe->body).get<2>();
  ASSERT_TRUE(found) << found.error();
  EXPECT_FALSE(*found);
}

}  // namespace
}  // namespace corvane::service::rpc

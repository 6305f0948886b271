#include "corvane-service/backend/braid_backend.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "../corvane-store-oskel/temp_dir.hpp"
#include "braid_fixture.hpp"
#include "corvane-store-oskel/oskel_store.hpp"
#include "forwarding_store.hpp"
#include "memory/limited_allowance.hpp"
#include "read_lock_holder.hpp"

namespace corvane::service::backend {
namespace {

namespace asio = boost::asio;
using core::memory::unlimited;
using store::testing::make_braid;
using store::testing::text_of;

// Runs one coroutine to completion on a fresh io_context.
template <class T>
T run(asio::awaitable<T> op) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(op), asio::use_future);
  io.run();
  return future.get();
}

// 20,000 empty lists in one metadata value: 60 KB of text whose parsed
// form holds several times that.
core::braid::Braid many_empty_lists() {
  auto b = make_braid("nested");
  nlohmann::json lists = nlohmann::json::array();
  for (int i = 0; i < 20000; ++i) lists.push_back(nlohmann::json::array());
  b.metadata.custom["lists"] = std::move(lists);
  return b;
}

// 20,000 tags: about as much text, a shared text block each.
core::braid::Braid many_tags() {
  auto b = make_braid("tagged");
  for (int i = 0; i < 20000; ++i) b.metadata.tags.emplace_back("t" + std::to_string(i));
  return b;
}

TEST(BraidBackend, MemoryForwardsAndAnswersDeleteHonestly) {
  const BraidBackend backend = BraidBackend::memory();
  EXPECT_EQ(backend.kind(), BraidBackend::Kind::Memory);
  const auto braid = make_braid("x");
  EXPECT_TRUE(run(backend.put(braid, unlimited())).has_value());
  EXPECT_EQ(run(backend.put(braid, unlimited())).error().kind, store::StoreError::Kind::AlreadyExists);
  EXPECT_EQ(text_of(run(backend.get(braid.id, unlimited())).value()), text_of(braid));
  EXPECT_EQ(run(backend.count({})).value(), 1u);
  EXPECT_TRUE(run(backend.remove(braid.id, unlimited())).value());
  EXPECT_FALSE(run(backend.remove(braid.id, unlimited())).value());
}

// A blocking store runs its work on the pool, not on the caller's thread,
// and the caller resumes on its own executor afterwards.

// Holds the calls that pass it until it is opened.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  int entered = 0;
  bool open = false;

  void pass() {
    std::unique_lock lock(mutex);
    ++entered;
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
  }
  void wait_for(int calls) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return entered >= calls; });
  }
  void let_through() {
    const std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

struct RecordingStore final : store::testing::ForwardingStore {
  std::thread::id last_thread;
  bool throw_next = false;
  std::shared_ptr<Gate> gate;  // when set, put, put_if_replaceable and query wait at it

  store::StoreResult<void> put(const core::braid::Braid& b, core::memory::Allowance& a) override {
    last_thread = std::this_thread::get_id();
    if (throw_next) throw std::runtime_error("worker lost");
    if (gate) gate->pass();
    return inner.put(b, a);
  }
  store::StoreResult<std::optional<core::braid::Braid>> get(const core::types::BraidId& id,
                                                            core::memory::Allowance& a) override {
    last_thread = std::this_thread::get_id();
    return inner.get(id, a);
  }
  store::StoreResult<std::optional<store::AccessTerms>> put_if_replaceable(const core::braid::Braid& b,
                                                                            const store::BraidCondition& may_replace,
                                                                            core::memory::Allowance& a) override {
    if (gate) gate->pass();
    return inner.put_if_replaceable(b, may_replace, a);
  }
  store::StoreResult<store::QueryResult> query(const store::QueryFilter& f, store::QueryOrder o,
                                               core::memory::Allowance& a) override {
    if (gate) gate->pass();
    return inner.query(f, o, a);
  }
};

// The reads that hold braids must reach the store with the caller's
// allowance, inline and on the pool alike: a dispatch that dropped it would
// read unlimited. Each read, under a counting allowance, takes what the
// store's own read takes, and under a spent one answers budget_spent.
TEST(BraidBackend, ReadsThatHoldBraidsForwardTheAllowance) {
  using Read = BraidBackend::Op<std::size_t> (*)(const BraidBackend&, core::memory::Allowance&);
  struct Case {
    const char* name;
    Read read;
    std::size_t answered;  // braids the read answers
  };
  static const core::types::ContentHash kHash = make_braid("shared").data_hash;
  const Case cases[] = {
      {"query",
       [](const BraidBackend& b, core::memory::Allowance& a) -> BraidBackend::Op<std::size_t> {
         auto r = co_await b.query({}, store::QueryOrder::NewestFirst, a);
         if (!r) co_return tl::unexpected(r.error());
         co_return r->braids.size();
       },
       20},
      {"by_agent",
       [](const BraidBackend& b, core::memory::Allowance& a) -> BraidBackend::Op<std::size_t> {
         auto r = co_await b.by_agent(core::agents::Did("did:key:alice"), a);
         if (!r) co_return tl::unexpected(r.error());
         co_return r->size();
       },
       20},
      {"derived_from",
       [](const BraidBackend& b, core::memory::Allowance& a) -> BraidBackend::Op<std::size_t> {
         auto r = co_await b.derived_from(kHash, a);
         if (!r) co_return tl::unexpected(r.error());
         co_return r->size();
       },
       20},
      {"get_all_by_hash",
       [](const BraidBackend& b, core::memory::Allowance& a) -> BraidBackend::Op<std::size_t> {
         auto r = co_await b.get_all_by_hash(kHash, a);
         if (!r) co_return tl::unexpected(r.error());
         co_return r->size();
       },
       20},
      // The single reads copy one braid, taken as the lists' braids are.
      {"get",
       [](const BraidBackend& b, core::memory::Allowance& a) -> BraidBackend::Op<std::size_t> {
         auto r = co_await b.get(core::types::BraidId("urn:braid:b7"), a);
         if (!r) co_return tl::unexpected(r.error());
         co_return r->has_value() ? 1 : 0;
       },
       1},
      {"get_by_hash",
       [](const BraidBackend& b, core::memory::Allowance& a) -> BraidBackend::Op<std::size_t> {
         auto r = co_await b.get_by_hash(kHash, a);
         if (!r) co_return tl::unexpected(r.error());
         co_return r->has_value() ? 1 : 0;
       },
       1},
  };
  asio::thread_pool pool(1);
  auto pooled_store = std::make_shared<store::testing::ForwardingStore>();
  const BraidBackend memory = BraidBackend::memory();
  const BraidBackend pooled = BraidBackend::persistent(pooled_store, pool.get_executor());
  for (const BraidBackend* backend : {&memory, &pooled}) {
    for (int i = 0; i < 20; ++i) {
      auto b = make_braid("b" + std::to_string(i));
      b.id = core::types::BraidId("urn:braid:b" + std::to_string(i));
      b.data_hash = kHash;
      b.was_derived_from = {core::entities::EntityReference::by_hash(kHash)};
      b.metadata.tags = {core::types::SharedText("tag")};
      ASSERT_TRUE(run(backend->put(b, unlimited())).has_value());
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      core::memory::testing::LimitedAllowance counted;
      EXPECT_EQ(run(c.read(*backend, counted)).value(), c.answered);
      EXPECT_GT(counted.taken(), c.answered == 1 ? 0 : c.answered * sizeof(core::braid::Braid));
      core::memory::testing::LimitedAllowance spent(counted.taken() / 2);
      const auto refused = run(c.read(*backend, spent));
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error(), store::StoreError::budget_spent());
      EXPECT_TRUE(spent.refused());
      EXPECT_EQ(spent.taken(), 0u);
    }
  }
  pool.join();
}

TEST(BraidBackend, PersistentVariantRunsOnTheBlockingPool) {
  asio::thread_pool pool(1);
  auto recording = std::make_shared<RecordingStore>();
  const BraidBackend backend = BraidBackend::persistent(recording, pool.get_executor());
  EXPECT_EQ(backend.kind(), BraidBackend::Kind::Oskel);
  const auto braid = make_braid("y");

  asio::io_context io;
  std::thread::id caller_before, caller_after;
  store::StoreResult<std::optional<core::braid::Braid>> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        caller_before = std::this_thread::get_id();
        EXPECT_TRUE((co_await backend.put(braid, unlimited())).has_value());
        got = co_await backend.get(braid.id, unlimited());
        caller_after = std::this_thread::get_id();
      },
      asio::detached);
  io.run();
  EXPECT_EQ(text_of(got.value()), text_of(braid));
  EXPECT_NE(recording->last_thread, caller_before);
  EXPECT_EQ(caller_after, caller_before);

  // A failure inside the pool's task is answered as a join error.
  recording->throw_next = true;
  auto failed = run(backend.put(make_braid("z"), unlimited()));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "Task join error: worker lost");
  pool.join();
}

// The in-memory store's writes went to the blocking pool whether or not
// they would wait: two thread hops for every create. A write is now done in
// the calling task when the store's lock is free, and handed to the pool
// only when another holds it (here a read, as a long query holds it), to
// wait there. The pool is a context the test runs by hand, so it sees
// every job handed to it: none while the lock is free, the write's own
// while it is held, which is done once the read has let go. Both ways the
// write answers what it did and keeps nothing of its allowance.
TEST(BraidBackend, MemoryWritesAreDoneInlineWhenTheLockIsFreeAndOnThePoolWhenItIsHeld) {
  using Write = BraidBackend::Op<bool> (*)(const BraidBackend&, const core::braid::Braid&, core::memory::Allowance&);
  static const store::BraidCondition kAnyone{{}, [](const store::AccessTerms&) { return true; }};
  const struct {
    const char* name;
    bool stored_before;  // the write removes the braid, else stores it
    Write write;
  } cases[] = {
      {"put", false,
       [](const BraidBackend& b, const core::braid::Braid& braid, core::memory::Allowance& a) -> BraidBackend::Op<bool> {
         auto r = co_await b.put(braid, a);
         if (!r) co_return tl::unexpected(r.error());
         co_return true;
       }},
      {"put_if_replaceable", false,
       [](const BraidBackend& b, const core::braid::Braid& braid, core::memory::Allowance& a) -> BraidBackend::Op<bool> {
         auto r = co_await b.put_if_replaceable(braid, kAnyone, a);
         if (!r) co_return tl::unexpected(r.error());
         co_return !r->has_value();
       }},
      {"remove", true,
       [](const BraidBackend& b, const core::braid::Braid& braid, core::memory::Allowance& a) {
         return b.remove(braid.id, a);
       }},
      {"remove_if", true,
       [](const BraidBackend& b, const core::braid::Braid& braid, core::memory::Allowance& a) {
         return b.remove_if(braid.id, kAnyone, a);
       }},
  };
  for (const auto& c : cases) {
    for (const bool locked : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (locked ? ", lock held" : ", lock free"));
      // The caller's context goes last: a job left unrun refers to it.
      asio::io_context io;
      asio::io_context pool;
      const BraidBackend backend = BraidBackend::memory(pool.get_executor());
      store::BraidStore& stored = *backend.store();
      const auto held = make_braid("held");
      const auto braid = make_braid(c.name);
      ASSERT_TRUE(stored.put(held, unlimited()).has_value());
      if (c.stored_before) ASSERT_TRUE(stored.put(braid, unlimited()).has_value());
      std::optional<store::testing::ReadLockHolder> reading;
      if (locked) {
        reading.emplace(stored, held.data_hash);
        ASSERT_TRUE(reading->holds());
      }

      core::memory::testing::LimitedAllowance counted;
      auto answer = asio::co_spawn(io, c.write(backend, braid, counted), asio::use_future);
      io.poll();
      if (locked) {
        EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
        EXPECT_EQ(stored.exists(braid.id).value(), c.stored_before);
        reading.reset();
        EXPECT_EQ(pool.poll(), 1u) << "the write went to the pool";
        io.restart();
        io.poll();
      } else {
        EXPECT_EQ(pool.poll(), 0u) << "the write went to the pool";
      }
      ASSERT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready);
      const auto done = answer.get();
      ASSERT_TRUE(done.has_value()) << done.error();
      EXPECT_TRUE(*done);
      EXPECT_EQ(stored.exists(braid.id).value(), !c.stored_before);
      EXPECT_EQ(counted.taken(), 0u);
    }
  }
}

// A server shut down with store calls in flight: the run time stops and the
// server's store handle, the request's braid, its filter and the condition
// (with the caller it captured) are freed while the pool's jobs still run.
// A job that borrowed any of them reads freed memory when it goes on (the
// address sanitizer reports it).
TEST(BraidBackend, JobsInFlightOwnWhatTheyUseWhenTheServerGoesAway) {
  asio::thread_pool pool(3);  // one thread for each job held at the gate
  auto gate = std::make_shared<Gate>();
  std::optional<asio::io_context> runtime(std::in_place);
  {
    auto recording = std::make_shared<RecordingStore>();
    ASSERT_TRUE(recording->inner.put(make_braid("in-flight"), unlimited()).has_value());
    recording->gate = gate;
    auto server = std::make_unique<BraidBackend>(BraidBackend::persistent(std::move(recording), pool.get_executor()));
    auto braid = std::make_unique<core::braid::Braid>(make_braid("in-flight"));
    auto filter = std::make_unique<store::QueryFilter>();
    filter->tag = "kept";
    asio::co_spawn(
        *runtime,
        [s = server.get(), b = braid.get()]() -> asio::awaitable<void> { (void)co_await s->put(*b, unlimited()); },
        asio::detached);
    asio::co_spawn(
        *runtime,
        [s = server.get(), f = filter.get()]() -> asio::awaitable<void> {
          (void)co_await s->query(*f, store::QueryOrder::NewestFirst, unlimited());
        },
        asio::detached);
    // The condition is asked on the stored braid only after the server is
    // gone, so the job must hold its own copy of it and of what it captured.
    auto condition = std::make_unique<store::BraidCondition>(
        store::BraidCondition{core::agents::Did("did:key:a-caller-whose-name-outgrows-any-inline-buffer"),
                              [](const store::AccessTerms& stored) { return stored.names_reader; }});
    asio::co_spawn(
        *runtime,
        [s = server.get(), b = braid.get(), c = condition.get()]() -> asio::awaitable<void> {
          (void)co_await s->put_if_replaceable(*b, *c, unlimited());
        },
        asio::detached);
    std::thread runner([&] { runtime->run(); });
    gate->wait_for(3);
    runtime->stop();
    runner.join();
  }
  // The server and the requests are gone; the jobs go on and end.
  gate->let_through();
  pool.join();
  runtime.reset();  // drops the answers nobody waits for
  EXPECT_EQ(gate->entered, 3);
}


// A braid stored whatever its size could never be read back within the
// budget: every read returning it would answer busy. A write first counts
// what reading its record back would hold; one over the stored limit is
// refused as too large, and a write whose allowance cannot hold its record
// text is refused as busy, with nothing stored either way. The memory store
// and a pooled store alike, by put and by put_if_replaceable.
TEST(BraidBackend, NothingIsStoredThatCouldNotBeReadBack) {
  using Write = BraidBackend::Op<void> (*)(const BraidBackend&, const core::braid::Braid&, core::memory::Allowance&);
  const Write writes[] = {
      [](const BraidBackend& b, const core::braid::Braid& braid, core::memory::Allowance& a) { return b.put(braid, a); },
      [](const BraidBackend& b, const core::braid::Braid& braid,
         core::memory::Allowance& a) -> BraidBackend::Op<void> {
        auto r = co_await b.put_if_replaceable(braid, {{}, [](const store::AccessTerms&) { return true; }}, a);
        if (!r) co_return tl::unexpected(r.error());
        co_return tl::expected<void, store::StoreError>{};
      },
  };
  constexpr std::size_t kLimit = 256 * 1024;
  const auto nested = many_empty_lists();
  const auto tagged = many_tags();
  const auto small = make_braid("small");

  asio::thread_pool pool(1);
  for (bool pooled : {false, true}) {
    for (const Write write : writes) {
      SCOPED_TRACE(pooled ? "pooled" : "memory");
      BraidBackend backend = pooled ? BraidBackend::persistent(std::make_shared<store::testing::ForwardingStore>(),
                                                               pool.get_executor())
                                    : BraidBackend::memory();
      backend.set_stored_limit(kLimit);
      for (const auto* big : {&nested, &tagged}) {
        ASSERT_LT(text_of(*big).size(), kLimit);
        const auto refused = run(write(backend, *big, unlimited()));
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind, store::StoreError::Kind::TooLarge) << refused.error();
        EXPECT_FALSE(run(backend.get(big->id, unlimited())).value().has_value());
      }
      core::memory::testing::LimitedAllowance tight(64);
      const auto busy = run(write(backend, small, tight));
      ASSERT_FALSE(busy.has_value());
      EXPECT_EQ(busy.error(), store::StoreError::budget_spent());
      EXPECT_FALSE(run(backend.get(small.id, unlimited())).value().has_value());

      core::memory::testing::LimitedAllowance counted;
      EXPECT_TRUE(run(write(backend, small, counted)).has_value());
      EXPECT_EQ(counted.taken(), 0u) << "what a write holds while it runs is given back";
      EXPECT_GE(counted.peak(), text_of(small).size());
      EXPECT_EQ(text_of(run(backend.get(small.id, unlimited())).value()), text_of(small));
    }
  }
  pool.join();
}

// A write wrote the braid's record text on its allowance before it could
// tell that the braid was too large, and answered "busy" when the
// allowance could not hold that text: a braid past the stored limit was
// refused as busy for ever once what was left was less than its text. Its
// floor is now compared first, drawing nothing: on both real stores, by
// put and by put_if_replaceable, a braid past the limit is too large with
// an allowance of next to nothing, and none of it is drawn.
TEST(BraidBackend, ABraidPastTheLimitIsTooLargeWhateverTheAllowanceHasLeft) {
  constexpr std::size_t kLimit = 256 * 1024;
  const auto nested = many_empty_lists();
  const auto tagged = many_tags();
  const struct {
    const char* what;
    const core::braid::Braid* braid;
  } braids[] = {{"20,000 empty lists", &nested}, {"20,000 tags", &tagged}};

  store_oskel::testing::TempDir dir;
  asio::thread_pool pool(1);
  for (const bool persistent : {false, true}) {
    BraidBackend limited =
        persistent ? BraidBackend::persistent(store_oskel::open_braid_store(dir.file("braids.oskel")).value(),
                                              pool.get_executor())
                   : BraidBackend::memory();
    limited.set_stored_limit(kLimit);
    for (const bool conditional : {false, true}) {
      for (const auto& b : braids) {
        SCOPED_TRACE(std::string(b.what) + (persistent ? ", persistent" : ", in memory") +
                     (conditional ? ", put_if_replaceable" : ", put"));
        core::memory::testing::LimitedAllowance tight(64);
        store::StoreResult<void> done;
        if (conditional) {
          const store::BraidCondition any{{}, [](const store::AccessTerms&) { return true; }};
          auto r = run(limited.put_if_replaceable(*b.braid, any, tight));
          if (!r) done = tl::unexpected(r.error());
        } else {
          done = run(limited.put(*b.braid, tight));
        }
        ASSERT_FALSE(done.has_value());
        EXPECT_EQ(done.error().kind, store::StoreError::Kind::TooLarge) << done.error();
        EXPECT_EQ(tight.peak(), 0u) << "nothing is drawn to find a braid too large";
        EXPECT_FALSE(run(limited.get(b.braid->id, unlimited())).value().has_value());
      }
    }
  }
  pool.join();
}

}  // namespace
}  // namespace corvane::service::backend

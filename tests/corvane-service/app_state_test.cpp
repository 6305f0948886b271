/*
 * Checks how the service's state is put together from environment variables and listener
 * addresses. The snapshot functions turn single variables into a socket directory, a concurrency
 * limit and a memory budget, each with its own rule for bad values. The AppState constructors
 * differ in which variables they read, and clones share one store. Environments are passed in as
 * look-up functions, so no test touches the process's own variables.
 */
#include "corvane-service/app/app_state.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "braid_fixture.hpp"
#include "corvane-service/app/env_snapshot.hpp"
#include "corvane-service/app/store_factory.hpp"
#include "corvane-service/net/memory_budget.hpp"
#include "env_table.hpp"

namespace corvane::service::app {
namespace {

namespace asio = boost::asio;
using testing::env_of;

// Each address becomes a gated listener, and these decide the gate's mode. Without addresses there
// is no gated listener.
AppOptions options_of(core::identity::EnvLookup env, std::vector<std::string> ips = {}) {
  AppOptions o;
  o.env = std::move(env);
  for (auto& ip : ips) o.gated_listeners.push_back({"HTTP", std::move(ip)});
  return o;
}

// Runs one coroutine to its end on a private io_context and returns its value. io.run() has to
// come before future.get(): nothing else drives the context, so get() on its own would block
// forever. An exception in the coroutine is rethrown by get().
template <class T>
T run(asio::awaitable<T> op) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(op), asio::use_future);
  io.run();
  return future.get();
}

// The variables are tried in a fixed order. ORBISK_SOCKET_DIR is taken as it stands, whereas
// XDG_RUNTIME_DIR and then TMPDIR get "orbisk" appended, as they name directories shared with
// other programs. With none set, the result lies under /tmp.
TEST(EnvSnapshot, SocketDirRules) {
  struct Case {
    std::map<std::string, std::string, std::less<>> vars;
    std::string expected;
  };
  const Case cases[] = {
      {{{"ORBISK_SOCKET_DIR", "/run/o"}, {"XDG_RUNTIME_DIR", "/run/u"}, {"TMPDIR", "/t"}}, "/run/o"},
      {{{"ORBISK_SOCKET_DIR", ""}, {"TMPDIR", "/t"}}, ""},
      {{{"XDG_RUNTIME_DIR", "/run/u"}, {"TMPDIR", "/t"}}, "/run/u/orbisk"},
      {{{"TMPDIR", "/t"}}, "/t/orbisk"},
      {{{"TMPDIR", ""}}, "orbisk"},
      {{}, "/tmp/orbisk"},
  };
  for (const auto& c : cases) EXPECT_EQ(snapshot_socket_dir(env_of(c.vars)).string(), c.expected);
}

// Accepts digits with at most one leading plus, and falls back to 10 for anything else instead of
// failing the start. Zero is kept as zero. 18446744073709551615 is the largest value a 64-bit size
// can hold; the longer row of nines overflows and so gives 10.
TEST(EnvSnapshot, RpcMaxConcurrent) {
  struct Case {
    std::optional<std::string> value;
    std::size_t expected;
  };
  const Case cases[] = {
      {"25", 25}, {"+25", 25}, {"0", 0}, {"", 10}, {"+", 10}, {"-", 10}, {"-7", 10}, {" 5", 10}, {"5 ", 10},
      {"2.5", 10}, {"99999999999999999999", 10}, {"18446744073709551615", 18446744073709551615ULL},
      {std::nullopt, 10}, {"++5", 10},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string, std::less<>> vars;
    // The variable is entered only when the row has a value, so the nullopt row tests a variable
    // that is truly absent.
    if (c.value) vars["RPC_MAX_CONCURRENT_REQUESTS"] = *c.value;
    EXPECT_EQ(snapshot_rpc_max_concurrent(env_of(vars)), c.expected) << c.value.value_or("<unset>");
  }
}

// The memory budget's setting: whole MiB from 32 up; anything else stops
// the start with a text naming the variable and the value.
TEST(EnvSnapshot, MemoryBudget) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::size_t> mib;  // none: refused
  };
  // Asked of the code and not written as a number. The division gives whole MiB, and the
  // comparison in bytes further down then requires the default to be a whole number of MiB as
  // well.
  const std::size_t fallback = net::default_budget().bytes / net::kMiB;
  // Both bounds are included: 32 and 1048576 pass, 31 and 1048577 do not. Leading zeros are
  // allowed, but a plus sign is refused here, unlike in the concurrency setting.
  const Case cases[] = {
      {std::nullopt, fallback}, {"", fallback}, {"32", 32}, {"64", 64}, {"0064", 64}, {"1048576", 1048576},
      {"31", std::nullopt}, {"16", std::nullopt}, {"0", std::nullopt}, {"1048577", std::nullopt}, {"+64", std::nullopt},
      {"-64", std::nullopt}, {" 64", std::nullopt}, {"64MB", std::nullopt}, {"6.5", std::nullopt},
      {"99999999999999999999", std::nullopt}, {"many", std::nullopt},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string, std::less<>> vars;
    if (c.value) vars["CORVANE_MEMORY_BUDGET_MB"] = *c.value;
    const auto got = snapshot_memory_budget(env_of(vars));
    const std::string shown = c.value.value_or("<unset>");
    if (c.mib) {
      ASSERT_TRUE(got) << shown << ": " << got.error();
      EXPECT_EQ(got->bytes, *c.mib * net::kMiB) << shown;
      // Unset and empty alike take the default, and say so.
      EXPECT_EQ(got->by_default.has_value(), !c.value || c.value->empty()) << shown;
    } else {
      ASSERT_FALSE(got) << shown;
      // Reading the value is sound here because the row without one expects the default and never
      // reaches this branch.
      EXPECT_EQ(got.error(), "CORVANE_MEMORY_BUDGET_MB must be a whole number of MiB from 32 to 1048576, not \"" +
                                 *c.value + "\"");
    }
  }
  // The default leaves the machine room.
  EXPECT_GE(fallback, 64u);
  EXPECT_LE(fallback, 512u);
}

// One environment serves two constructors, so any difference between their results comes from the
// constructor and not from the variables.
const std::map<std::string, std::string, std::less<>> kTransportVars = {
    {"CORVANE_PORT", ""}, {"DISCOVERY_ADDRESS", "127.0.0.1:9000"}, {"TSMK_VOCAB_URI", "https://v/"},
    {"TSMK_BASE_URI", "https://b/"}, {"RPC_MAX_CONCURRENT_REQUESTS", "3"}};

TEST(AppState, ConstructorsReadWhatTheyShould) {
  const AppOptions options = options_of(env_of(kTransportVars));
  const core::agents::Did agent("did:ambrel:test");

  // The in-memory state leaves the port and discovery variables unread, though both are set, but
  // still takes the concurrency limit and the two URIs.
  const AppState memory = AppState::new_memory(agent, options);
  EXPECT_EQ(memory.backend_name, "memory");
  EXPECT_FALSE(memory.self_knowledge);
  EXPECT_FALSE(memory.tcp_enabled);
  EXPECT_FALSE(memory.discovery_address);
  EXPECT_EQ(memory.rpc_max_concurrent, 3u);
  EXPECT_EQ(memory.vocab_uri, "https://v/");
  EXPECT_EQ(memory.base_uri, "https://b/");
  EXPECT_EQ(memory.braid_context, core::braid::BraidContext::with_uris("https://v/", "https://b/"));

  // Given the same variables, this constructor does read the port and discovery settings. It is
  // told no backend name, hence "unknown".
  const AppState with_store = AppState::with_store(memory.store, agent, options);
  EXPECT_EQ(with_store.backend_name, "unknown");
  EXPECT_TRUE(with_store.tcp_enabled);  // set to the empty text counts as set
  EXPECT_EQ(with_store.discovery_address, "127.0.0.1:9000");

  // An empty environment shows which values come from the arguments and which are defaults. With
  // no gated listener the gate stays permissive.
  const AppState full = AppState::with_self_knowledge(memory.store, agent, core::identity::SelfKnowledge::defaults(),
                                                      "oskel", options_of(env_of({})));
  EXPECT_EQ(full.backend_name, "oskel");
  ASSERT_TRUE(full.self_knowledge);
  EXPECT_EQ(full.self_knowledge->name, "corvane");
  EXPECT_FALSE(full.tcp_enabled);
  EXPECT_FALSE(full.qorth_required);
  EXPECT_EQ(full.method_gate->mode(), gate::EnforcementMode::Permissive);
  EXPECT_EQ(full.factory->source_name(), "corvane");
  EXPECT_EQ(full.factory->agent(), agent);
  EXPECT_EQ(memory.factory->context(), memory.braid_context);
}

// A braid put through one copy must be counted through the other: cloning copies the handle to the
// store, not its contents. The gate is shared in the same way.
TEST(AppState, CopiesShareTheStore) {
  const AppState a = AppState::new_memory(core::agents::Did("did:ambrel:test"), options_of(env_of({})));
  const AppState b = a.clone();
  ASSERT_TRUE(run(a.store->put(store::testing::make_braid("shared"), core::memory::unlimited())).has_value());
  EXPECT_EQ(run(b.store->count({})).value(), 1u);
  EXPECT_EQ(a.socket_dir, b.socket_dir);
  EXPECT_EQ(a.method_gate, b.method_gate);
}

TEST(AppState, GateModeFollowsListeners) {
  const AppState exposed = AppState::new_memory(core::agents::Did("did:ambrel:test"),
                                                options_of(env_of({}), {"0.0.0.0"}));
  EXPECT_TRUE(exposed.method_gate->enforced());
}

TEST(BraidStoreFactory, DefaultPathAndOpenerErrors) {
  // The context is never run; the factory only needs an executor to hand on, and its results are
  // there as soon as it returns.
  asio::io_context io;
  std::string opened_path;
  // The opener is passed in, so the test can record the path the factory chose and decide the
  // outcome without touching a disk.
  auto failing = [&](const std::string& path) -> store::StoreResult<std::shared_ptr<store::BraidStore>> {
    opened_path = path;
    return tl::unexpected(store::StoreError{store::StoreError::Kind::Internal, "Read error: denied"});
  };
  auto r = BraidStoreFactory::create_oskel_from_config(StorageConfig{"oskel", std::nullopt}, failing, io.get_executor());
  ASSERT_FALSE(r);
  EXPECT_EQ(opened_path, "./data/corvane.oskel");
  // The opener's error arrives unchanged, with the kind's prefix added once by its own text form.
  EXPECT_EQ(r.error().to_string(), "Internal error: Read error: denied");

  auto ok = [&](const std::string& path) -> store::StoreResult<std::shared_ptr<store::BraidStore>> {
    opened_path = path;
    return std::make_shared<store::MemoryStore>();
  };
  // A path that is set is handed to the opener as it stands; only an absent one is replaced by the
  // default.
  auto r2 = BraidStoreFactory::create_oskel_from_config(StorageConfig{"oskel", ""}, ok, io.get_executor());
  ASSERT_TRUE(r2);
  EXPECT_EQ(opened_path, "");
  EXPECT_EQ(r2->kind(), backend::BraidBackend::Kind::Oskel);

  // Without an opener the factory reports an error; it must not try the call, since calling an
  // empty std::function throws.
  EXPECT_FALSE(BraidStoreFactory::create_oskel_from_config(StorageConfig{"oskel", "x"}, nullptr, io.get_executor()));
}

}  // namespace
}  // namespace corvane::service::app

// The second half of a server run, with the HTTP server replaced by a fake
// that reports how its serving ended: the exit code and the closing records
// follow it, and the listener tasks are joined before the last record.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include <boost/asio/system_executor.hpp>

#include "corvane-integration/log/event.hpp"
#include "corvane-service/backend/braid_backend.hpp"
#include "corvane-service/server/serve_all.hpp"
#include "forwarding_store.hpp"
#include "log_capture.hpp"

namespace corvane::service::server {
namespace {

namespace asio = boost::asio;
using testing::LogCapture;

class FakeHttp final : public HttpServing {
 public:
  explicit FakeHttp(tl::expected<void, std::string> result, std::size_t left_open = 0)
      : result_(std::move(result)), left_open_(left_open) {}
  void serve() override { ++serves; }
  HttpStopped stop(std::chrono::steady_clock::time_point) override {
    ++stops;
    return HttpStopped{result_, left_open_};
  }
  int serves = 0;
  int stops = 0;

 private:
  tl::expected<void, std::string> result_;
  std::size_t left_open_;
};

struct Run {
  int code = -1;
  int triggers = 0;
  std::vector<std::string> lines;
};

// Runs serve_all with a trigger that fires at once, as a signal would,
// over `state` (a new in-memory store's when none is given) and the store
// `closing` watches.
Run serve(cli::ServerConfig config, FakeHttp& http, std::optional<app::AppState> given = std::nullopt,
          StoreClosing closing = {}) {
  LogCapture logs;
  Run run;
  {
    asio::io_context ioc;
    ShutdownTrigger trigger = [&run](std::shared_ptr<ShutdownFlag> flag) -> asio::awaitable<void> {
      ++run.triggers;
      integration::log::event(core::trace::Level::info, "corvane", "Received shutdown signal");
      flag->write(true);
      flag.reset();
      co_return;
    };
    auto state = given ? std::move(*given) : app::AppState::new_memory(core::agents::Did("did:ambrel:test"));
    given.reset();
    asio::co_spawn(ioc, serve_all(std::move(config), http, std::move(state), std::move(trigger), nullptr, closing),
                   [&run](std::exception_ptr e, int code) {
                     if (!e) run.code = code;
                   });
    ioc.run();
  }
  run.lines = logs.lines();
  return run;
}

cli::ServerConfig config(bool rpc, bool tcp) {
  cli::ServerConfig c;
  c.rpc_address = "127.0.0.1:0";
  c.no_rpc = !rpc;
  if (tcp) c.tcp_address = cli::SocketAddr{"127.0.0.1", false, 0};
  return c;
}

long index_of(const std::vector<std::string>& lines, std::string_view needle) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(needle) != std::string::npos) return static_cast<long>(i);
  }
  return -1;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(ServeAll, TheServeResultDecidesTheCodeAfterBothListenersWereJoined) {
  struct Case {
    tl::expected<void, std::string> served;
    int code;
    std::string last;
  };
  const Case cases[] = {
      {{}, 0, "info corvane: Corvane shut down cleanly"},
      {tl::unexpected(std::string("listener failed")), 1, "error corvane: Server error: listener failed"},
  };
  for (const auto& c : cases) {
    FakeHttp http(c.served);
    auto run = serve(config(true, true), http);
    const auto all = joined(run.lines);
    EXPECT_EQ(run.code, c.code) << all;
    EXPECT_EQ(http.serves, 1);
    EXPECT_EQ(http.stops, 1);
    EXPECT_EQ(run.triggers, 1);
    const long last = index_of(run.lines, c.last);
    ASSERT_GE(last, 0) << all;
    // Both accept loops ended before the run gave its verdict.
    const long rpc_down = index_of(run.lines, "rpc server shutting down");
    const long tcp_down = index_of(run.lines, "TCP JSON-RPC listener shutting down");
    EXPECT_GE(rpc_down, 0) << all;
    EXPECT_GE(tcp_down, 0) << all;
    EXPECT_LT(rpc_down, last);
    EXPECT_LT(tcp_down, last);
    EXPECT_LT(index_of(run.lines, "Received shutdown signal"), last);
    // Exactly one verdict.
    EXPECT_EQ(index_of(run.lines, c.code == 0 ? "Server error" : "shut down cleanly"), -1) << all;
  }
}

// "Corvane shut down cleanly" was logged as soon as HTTP had drained,
// whatever still ran. It is logged only when every connection and pool job
// has ended; otherwise a warning names what still runs, and the code is
// still 0.
TEST(ServeAll, ShutDownCleanlyOnlyWhenNothingIsLeftRunning) {
  const struct {
    std::size_t http_left;
    std::string line;
    std::string absent;
  } cases[] = {
      {0, "info corvane: Corvane shut down cleanly", "still running"},
      {1, "warning corvane: Corvane shut down with work still running: 1 HTTP connection", "shut down cleanly"},
      {2, "warning corvane: Corvane shut down with work still running: 2 HTTP connections", "shut down cleanly"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.http_left);
    FakeHttp http(tl::expected<void, std::string>{}, c.http_left);
    auto run = serve(config(true, true), http);
    const auto all = joined(run.lines);
    EXPECT_EQ(run.code, 0) << all;
    EXPECT_GE(index_of(run.lines, c.line), 0) << all;
    EXPECT_EQ(index_of(run.lines, c.absent), -1) << all;
  }
}

// A store whose close takes a while, and says when it has ended.
struct SlowlyClosingStore : store::testing::ForwardingStore {
  ~SlowlyClosingStore() override {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    integration::log::event(core::trace::Level::info, "test", "the store has closed");
  }
};

// "Corvane shut down cleanly" came while the persistent store still held
// its last handles and closed only after the line (and a second signal
// then ended the process by signal, its close cut off). The store now
// closes before the line: the run lets go of its handles once nothing
// else runs, and waits for the close.
TEST(ServeAll, ShutDownCleanlyFollowsTheStoresClose) {
  StoreClosing closing;
  // No request comes: nothing runs on the store's executor, which outlives
  // the state the run lets go of on a thread of its own.
  auto backend = std::make_shared<const backend::BraidBackend>(backend::BraidBackend::persistent(
      closing.watch(std::make_shared<SlowlyClosingStore>()), asio::system_executor()));
  app::AppOptions options;
  options.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  auto state = app::AppState::with_store(std::move(backend), core::agents::Did("did:ambrel:test"), options);
  FakeHttp http(tl::expected<void, std::string>{});
  auto run = serve(config(true, true), http, std::move(state), closing);
  const auto all = joined(run.lines);
  EXPECT_EQ(run.code, 0) << all;
  EXPECT_TRUE(closing.closed());
  const long closed = index_of(run.lines, "the store has closed");
  ASSERT_GE(closed, 0) << all;
  EXPECT_LT(closed, index_of(run.lines, "Corvane shut down cleanly")) << all;
}

TEST(ServeAll, AnRpcAddressThatIsNotASocketAddressStopsHttpUnservedWithCode2) {
  FakeHttp http(tl::expected<void, std::string>{});
  auto c = config(true, true);
  c.rpc_address = "localhost:1";
  auto run = serve(c, http);
  const auto all = joined(run.lines);
  EXPECT_EQ(run.code, 2);
  EXPECT_EQ(http.stops, 1);
  // HTTP was bound but never answered anyone.
  EXPECT_EQ(http.serves, 0);
  EXPECT_EQ(run.triggers, 0);
  EXPECT_GE(index_of(run.lines, "error corvane: rpc invalid address 'localhost:1': invalid socket address syntax"), 0)
      << all;
  for (const char* absent : {"rpc server starting", "TCP JSON-RPC", "shut down cleanly"}) {
    EXPECT_EQ(index_of(run.lines, absent), -1) << absent << "\n" << all;
  }
}

TEST(ServeAll, WithoutListenersTheSignalStillEndsTheRunCleanly) {
  struct Case {
    bool tcp_only;
    bool disabled_line;
  };
  for (const Case c : {Case{false, true}, Case{true, false}}) {
    FakeHttp http(tl::expected<void, std::string>{});
    auto cfg = config(false, false);
    cfg.tcp_only = c.tcp_only;
    auto run = serve(cfg, http);
    const auto all = joined(run.lines);
    EXPECT_EQ(run.code, 0) << all;
    EXPECT_EQ(index_of(run.lines, "info corvane: TCP JSON-RPC disabled (UDS-only mode — pass --port to enable)") >= 0,
              c.disabled_line)
        << all;
    EXPECT_EQ(index_of(run.lines, "rpc server starting"), -1);
    EXPECT_GT(index_of(run.lines, "Corvane shut down cleanly"), index_of(run.lines, "Received shutdown signal"));
  }
}

}  // namespace
}  // namespace corvane::service::server

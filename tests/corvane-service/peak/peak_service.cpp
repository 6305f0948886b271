#include "peak_service.hpp"

// g++ 12 reports the coroutine frame's own sized operator delete as
// mismatched with the operator new that allocated the frame (a false
// positive on Asio's awaitable frames after inlining).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "../../corvane-store-oskel/temp_dir.hpp"
#include "corvane-service/app/app_state.hpp"
#include "corvane-service/backend/braid_backend.hpp"
#include "corvane-service/backend/jobs_in_flight.hpp"
#include "corvane-service/gate/method_gate.hpp"
#include "corvane-service/http/server.hpp"
#include "corvane-service/listener/tcp_jsonrpc_listener.hpp"
#include "corvane-service/rpc/listener.hpp"
#include "corvane-service/rpc/server.hpp"
#include "corvane-service/server/service_router.hpp"
#include "corvane-service/server/shutdown_flag.hpp"
#include "corvane-service/server/store_caches.hpp"
#include "corvane-store-oskel/oskel_store.hpp"
#include "corvane-store/memory_store.hpp"
#include "oskel/db/database.hpp"
#include "counting_allocator.hpp"

namespace corvane::service::peak {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kAgent = "did:key:service";
// Long enough that no limit in time plays a part in a call.
constexpr auto kPatience = std::chrono::milliseconds(60'000);
// The largest answer an exchange reads.
constexpr std::size_t kExchangeAnswer = 128 * net::kMiB;

}  // namespace

struct PeakService::Parts {
  Parts(StoreKind store_kind, std::size_t budget_bytes)
      : kind(store_kind), budget(net::MemoryBudget::create(budget_bytes)) {
    // The permissive gate warns of every call.
    spdlog::set_level(spdlog::level::err);
    // The store as start-up sets it up under this budget: its work on the
    // blocking pool, the engine's caches and the stored share the budget's.
    auto backend = std::make_shared<backend::BraidBackend>(
        kind == StoreKind::Persistent
            ? backend::BraidBackend::persistent(
                  store_oskel::open_braid_store(dir.file("braids.oskel"), server::budget_sized_caches(budget_bytes))
                      .value(),
                  pool.get_executor())
            : backend::BraidBackend::memory(pool.get_executor()));
    backend->set_stored_limit(budget_bytes / backend::BraidBackend::kStoredShare);
    // What the store keeps: the engine's caches of the file's pages, with
    // their own high-water mark; the in-memory store's braids and indexes.
    if (kind == StoreKind::Persistent) {
      const auto* oskel = dynamic_cast<const store_oskel::OskelStore*>(backend->store().get());
      kept = [oskel] { return oskel->database()->cached_bytes(); };
      kept_peak = [oskel] { return oskel->database()->cached_peak(); };
      reset_kept_peak = [oskel] { oskel->database()->reset_cached_peak(); };
    } else {
      const auto* memory = dynamic_cast<const store::MemoryStore*>(backend->store().get());
      kept = [memory] { return memory->kept_bytes(); };
      kept_peak = kept;
      reset_kept_peak = [] {};
    }
    app::AppOptions options;
    options.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    state = std::make_unique<app::AppState>(
        app::AppState::with_store(std::move(backend), core::agents::Did(std::string(kAgent)), options));
    state->method_gate = std::make_shared<const gate::MethodGate>(gate::EnforcementMode::Permissive);

    http::ServerOptions http_options;
    http_options.threads = 2;
    http_options.read_timeout = kPatience;
    http_options.write_timeout = kPatience;
    http_options.memory = budget;
    auto router = std::make_shared<const http::Router>(server::create_router(*state, {}));
    routes = router->routes();
    http_server = std::make_unique<http::HttpServer>(std::move(router), http_options);
    auto http_port = http_server->start("127.0.0.1", 0);
    if (!http_port) throw std::runtime_error(http_port.error());
    ports[0] = *http_port;

    flag = std::make_unique<server::ShutdownFlag>();
    auto acceptor = listener::bind_tcp_jsonrpc(io.get_executor(), cli::SocketAddr{"127.0.0.1", false, 0});
    if (!acceptor) throw std::runtime_error(acceptor.error().to_string());
    ports[1] = acceptor->local_endpoint().port();
    listener::TcpListenerOptions line_options;
    line_options.line_timeout = kPatience;
    line_options.write_timeout = kPatience;
    line_options.memory = budget;
    line_ended = asio::co_spawn(
        io,
        listener::run_tcp_jsonrpc_listener(std::move(*acceptor), state->clone(), flag->reader(), line_options),
        asio::use_future);

    rpc::RpcListenerOptions typed_options;
    typed_options.connection.client_wait = kPatience;
    typed_options.connection.memory = budget;
    std::promise<std::string> bound;
    auto address = bound.get_future();
    typed_ended = asio::co_spawn(
        io,
        rpc::run_rpc_server(
            rpc::CorvaneServer::from_app_state(*state, pool.get_executor()), rpc::ListenAddress{"127.0.0.1", 0}, watch,
            [&bound](const std::string& at) { bound.set_value(at); }, typed_options),
        asio::use_future);

    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    if (address.wait_for(kPatience) != std::future_status::ready)
      throw std::runtime_error("the typed RPC did not bind");
    const std::string at = address.get();
    ports[2] = static_cast<std::uint16_t>(std::stoi(at.substr(at.rfind(':') + 1)));
  }

  ~Parts() {
    http_server->shutdown();
    flag->write(true);
    watch.fire();
    (void)line_ended.get();
    (void)typed_ended.get();
    io.stop();  // connection tasks still open
    for (auto& t : threads) t.join();
    http_server.reset();
    pool.join();
  }

  const StoreKind kind;
  // What the store reports it keeps, and the most it kept since the reset.
  std::function<std::size_t()> kept;
  std::function<std::size_t()> kept_peak;
  std::function<void()> reset_kept_peak;
  std::vector<std::string> routes;  // the HTTP server's
  store_oskel::testing::TempDir dir;
  asio::thread_pool pool{2};  // the store's blocking work
  std::shared_ptr<net::MemoryBudget> budget;
  std::unique_ptr<app::AppState> state;
  std::unique_ptr<http::HttpServer> http_server;
  asio::io_context io;  // the two socket listeners
  std::unique_ptr<server::ShutdownFlag> flag;
  net::ShutdownWatch watch;
  std::future<tl::expected<std::size_t, error::ServiceError>> line_ended;
  std::future<tl::expected<std::size_t, error::ServiceError>> typed_ended;
  std::vector<std::thread> threads;
  std::uint16_t ports[3] = {};
};

PeakService::PeakService(StoreKind kind, std::size_t budget_bytes)
    : parts_(std::make_unique<Parts>(kind, budget_bytes)) {}

PeakService::~PeakService() = default;

StoreKind PeakService::kind() const noexcept { return parts_->kind; }

std::uint16_t PeakService::port(Listener listener) const noexcept {
  return parts_->ports[static_cast<std::size_t>(listener)];
}

net::MemoryBudget& PeakService::budget() const noexcept { return *parts_->budget; }

std::size_t PeakService::store_kept() const { return parts_->kept(); }

const std::vector<std::string>& PeakService::routes() const noexcept { return parts_->routes; }

std::size_t PeakService::store_kept_peak() const { return parts_->kept_peak(); }

void PeakService::reset_store_peak() { parts_->reset_kept_peak(); }

std::string_view PeakService::agent() noexcept { return kAgent; }

std::string PeakService::exchange(Listener listener, std::string_view request) const {
  RawConnection connection(port(listener));
  AnswerBuffer answer(kExchangeAnswer);
  if (!connection.send_all(request) || !connection.read_answer(framing_of(listener), answer)) {
    throw std::runtime_error("an exchange with the service failed");
  }
  return std::string(answer.answer());
}

bool settles_at(const net::MemoryBudget& budget, std::size_t bytes) {
  for (int i = 0; i < 60'000; ++i) {
    if (budget.in_use() == bytes) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

void settle_allocations() {
  if (!backend::wait_until_no_job_in_flight(kPatience)) {
    ADD_FAILURE() << backend::jobs_in_flight() << " jobs still run on a pool a minute after the call";
  }
  // What the listeners' threads let go of after the pool is idle (a
  // connection's buffers, the answer's text once written) has no event of
  // its own yet: the count is also taken as settled once it stays the same
  // for 100 ms, as before.
  std::size_t held = allocator_held();
  for (int still = 0, i = 0; still < 20 && i < 400; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::size_t now = allocator_held();
    still = now == held ? still + 1 : 0;
    held = now;
  }
}

namespace {

// A run of this program whose filter selects no test fails: ctest runs it
// once per filter naming a group of its cases, which a renamed or moved
// case would otherwise leave passing without running anything.
class NoTestSelectedFails : public ::testing::EmptyTestEventListener {
  void OnTestIterationStart(const ::testing::UnitTest& unit, int) override {
    if (unit.test_to_run_count() == 0) ADD_FAILURE() << "no test matches the filter " << GTEST_FLAG_GET(filter);
  }
};

[[maybe_unused]] const bool kNoTestSelectedFails = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new NoTestSelectedFails);
  return true;
}();

}  // namespace

}  // namespace corvane::service::peak

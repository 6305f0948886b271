#include "corvane-service/server/serve_all.hpp"

// GCC 12 reports the coroutine frames' sized operator delete as
// mismatched with the operator new that allocated the frame (a false
// positive of -Wmismatched-new-delete on Asio's awaitable frames).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "corvane-integration/log/event.hpp"
#include "corvane-service/backend/jobs_in_flight.hpp"
#include "corvane-service/listener/tcp_jsonrpc_listener.hpp"
#include "corvane-service/rpc/listener.hpp"
#include "corvane-service/server/task_handle.hpp"
#include "corvane-service/transport/wendrake_announce.hpp"

namespace corvane::service::server {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "corvane";

void log(core::trace::Level level, std::string message,
         std::initializer_list<integration::log::Field> fields = {}) {
  integration::log::event(level, kTarget, message, fields);
}

// Runs `call`, which blocks, on a thread of its own, and resumes the caller
// with what it answers on the caller's executor: the run time's threads go
// on meanwhile (the typed and newline connections drain while HTTP does).
// The thread keeps the caller's context running until it has handed the
// answer back. When no thread can be started, the call runs in place.
template <class Call>
asio::awaitable<std::invoke_result_t<Call&>> on_a_thread_of_its_own(Call call) {
  using Result = std::invoke_result_t<Call&>;
  auto initiation = [](auto handler, Call c) {
    auto home = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    auto run = [handler = std::move(handler), c = std::move(c), home = std::move(home)]() mutable {
      Result result = c();
      asio::post(home, [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
    };
    auto job = std::make_shared<decltype(run)>(std::move(run));
    try {
      std::thread([job] { (*job)(); }).detach();
    } catch (const std::system_error&) {
      (*job)();
    }
  };
  // Named before the await: g++ 12 destroys a temporary made inside a
  // co_await expression twice.
  auto done = asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(std::move(initiation),
                                                                                asio::use_awaitable, std::move(call));
  co_return co_await std::move(done);
}

// Drops `state` on a thread of its own (in place when none can be
// started): when it holds the store's last handle, the store's close runs
// there.
void let_go_on_a_thread_of_its_own(app::AppState state) {
  auto held = std::make_shared<app::AppState>(std::move(state));
  try {
    std::thread([held = std::move(held)]() mutable { held.reset(); }).detach();
  } catch (const std::system_error&) {
    held.reset();
  }
}

// How often the stop looks whether the store has closed.
constexpr std::chrono::milliseconds kCloseLook{5};

// Waits until the store `closing` watches has closed or `deadline` passes:
// whether it closed.
asio::awaitable<bool> store_closed(const StoreClosing& closing, std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer look(co_await asio::this_coro::executor);
  for (auto now = std::chrono::steady_clock::now(); !closing.closed() && now < deadline;
       now = std::chrono::steady_clock::now()) {
    look.expires_after(std::min<std::chrono::steady_clock::duration>(kCloseLook, deadline - now));
    (void)co_await look.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return closing.closed();
}

// Lets go of `state` (the store closes when that was its last holder) and,
// when nothing else still runs, waits until `deadline` for the store's
// close: what still runs, as listed in `running` and by the close.
asio::awaitable<std::string> let_go_of_the_store(app::AppState state, const StoreClosing& closing,
                                                 std::chrono::steady_clock::time_point deadline, std::string running) {
  let_go_on_a_thread_of_its_own(std::move(state));
  if (running.empty() && closing.watching()) {
    const bool closed = co_await store_closed(closing, deadline);
    if (!closed) running = "the store's close";
  }
  if (!running.empty()) log(core::trace::Level::warn, "Corvane shut down with work still running: " + running);
  co_return running;
}

// "3 newline TCP connections" for (3, "newline TCP connection").
std::string counted(std::size_t n, std::string_view what) { return fmt::format("{} {}{}", n, what, n == 1 ? "" : "s"); }

}  // namespace

asio::awaitable<int> serve_all(cli::ServerConfig config, HttpServing& http, app::AppState state,
                               ShutdownTrigger shutdown, std::shared_ptr<net::MemoryBudget> memory,
                               StoreClosing closing) {
  auto executor = co_await asio::this_coro::executor;
  auto flag = std::make_shared<ShutdownFlag>();

  // What each listener left open when its drain ended, written by its task
  // before the task ends.
  const auto rpc_left = std::make_shared<std::size_t>(0);
  const auto tcp_left = std::make_shared<std::size_t>(0);

  std::optional<TaskHandle> rpc_task;
  if (!config.no_rpc) {
    auto rpc_address = cli::parse_socket_addr(config.rpc_address);
    if (!rpc_address) {
      log(core::trace::Level::err, "rpc " + rpc_address.error());
      (void)http.stop(std::chrono::steady_clock::now());
      co_return 2;
    }
    // The typed RPC listener and its connections watch the state's
    // shutdown watch, fired once the trigger has written the flag.
    rpc::ListenAddress listen{rpc_address->ip, rpc_address->port};
    rpc_task = TaskHandle::spawn(
        executor, [](app::AppState st, rpc::ListenAddress at, asio::any_io_executor pool,
                     std::shared_ptr<net::MemoryBudget> budget, std::shared_ptr<std::size_t> left) -> asio::awaitable<void> {
          auto watch = st.shutdown;
          *left = co_await rpc::rpc_server_task(std::move(st), std::move(at), std::move(watch), std::move(pool),
                                                std::move(budget), kDrainTime);
        }(state.clone(), std::move(listen), executor, memory, rpc_left));
  }

  std::optional<TaskHandle> tcp_task;
  if (config.tcp_address) {
    log(core::trace::Level::info, "TCP JSON-RPC opt-in enabled", {{"addr", config.tcp_address->to_string()}});
    // Bound here, so that the announcement carries the port the system
    // really gave, also when port 0 was asked for.
    auto bound = listener::bind_tcp_jsonrpc(executor, *config.tcp_address);
    if (!bound) {
      log(core::trace::Level::warn, "TCP JSON-RPC listener error: " + bound.error().to_string());
    } else {
      const std::uint16_t port = bound->local_endpoint().port();
      // The accept loop runs on a strand of its own, where its races against
      // the flag run too.
      tcp_task = TaskHandle::spawn(
          executor,
          [](asio::ip::tcp::acceptor acceptor, app::AppState st, ShutdownFlag::Reader reader,
             std::shared_ptr<net::MemoryBudget> budget, std::shared_ptr<std::size_t> left) -> asio::awaitable<void> {
            listener::TcpListenerOptions options;
            options.memory = std::move(budget);
            options.drain = kDrainTime;
            auto ran = co_await listener::run_tcp_jsonrpc_listener(std::move(acceptor), std::move(st), std::move(reader),
                                                                   options);
            if (!ran) {
              integration::log::event(core::trace::Level::warn, kTarget,
                                      "TCP JSON-RPC listener error: " + ran.error().to_string());
            } else {
              *left = *ran;
            }
          }(std::move(*bound), state.clone(), flag->reader(), memory, tcp_left));
      transport::spawn_announcement(
          executor, core::identity::TransportEndpoint{core::identity::TransportEndpoint::Tcp{config.tcp_address->ip, port}});
    }
  } else if (!config.tcp_only) {
    log(core::trace::Level::info, "TCP JSON-RPC disabled (UDS-only mode — pass --port to enable)");
  }

  http.serve();
  auto stopping = shutdown(std::move(flag));
  co_await std::move(stopping);
  // Calls that store many braids stop between two of them, and the typed
  // listener and its connections stop; the newline listener has its flag.
  state.shutdown.fire();
  const auto jobs_deadline = std::chrono::steady_clock::now() + kDrainTime + kStoreWorkTime;

  // HTTP drains on a thread of its own while the typed and newline
  // connections drain on the run time's: each drain ends within kDrainTime.
  auto stopping_http = on_a_thread_of_its_own([&http, jobs_deadline] { return http.stop(jobs_deadline); });
  const HttpStopped http_stopped = co_await std::move(stopping_http);
  if (rpc_task) co_await rpc_task->join();
  if (tcp_task) co_await tcp_task->join();
  // Store work of a connection that outlived its drain has until the
  // deadline to end; the end of the process waits no more.
  auto jobs_ending = on_a_thread_of_its_own([jobs_deadline] { return backend::wait_until_no_job_in_flight(jobs_deadline); });
  (void)co_await std::move(jobs_ending);

  std::string running;
  const std::pair<std::size_t, std::string_view> parts[] = {{http_stopped.connections_left, "HTTP connection"},
                                                            {*rpc_left, "typed RPC connection"},
                                                            {*tcp_left, "newline TCP connection"},
                                                            {backend::jobs_in_flight(), "pool job"}};
  for (const auto& [n, what] : parts) {
    if (n != 0) running += (running.empty() ? "" : ", ") + counted(n, what);
  }
  // The store closes once its last holder lets go of it: HTTP's router and
  // this run are the last ones when nothing else runs. Its close (a commit
  // and a sync) runs on a thread of its own, within the deadline.
  http.close();
  auto letting_go = let_go_of_the_store(std::move(state), closing, jobs_deadline, std::move(running));
  running = co_await std::move(letting_go);
  if (!http_stopped.served) {
    log(core::trace::Level::err, fmt::format("Server error: {}", http_stopped.served.error()));
    co_return 1;
  }
  if (running.empty()) log(core::trace::Level::info, "Corvane shut down cleanly");
  co_return 0;
}

asio::awaitable<int> end_unserved(app::AppState state, StoreClosing closing) {
  const auto deadline = std::chrono::steady_clock::now() + kStoreWorkTime;
  auto letting_go = let_go_of_the_store(std::move(state), closing, deadline, {});
  const auto left = co_await std::move(letting_go);
  if (left.empty()) log(core::trace::Level::info, "Corvane shut down cleanly");
  co_return 0;
}

}  // namespace corvane::service::server

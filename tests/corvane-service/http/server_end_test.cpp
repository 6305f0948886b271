// The end of an HTTP server, with pool jobs still in flight: it waits for
// the jobs that answer to its own connections, and for them only within
// its limit.
#include <chrono>
#include <future>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "../budget_waits.hpp"
#include "../held_store.hpp"
#include "corvane-service/backend/jobs_in_flight.hpp"
#include "corvane-service/backend/run_on_pool.hpp"
#include "corvane-service/http/server.hpp"
#include "test_client.hpp"

namespace corvane::service::http::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The end of a server waited, with no limit, until no pool job was in
// flight anywhere in the process: another context's job, or a store that
// stopped answering one of its own requests, held it for ever. It now waits
// only for the jobs that answer to its own connections, and for those at
// most its jobs_timeout; past it, it keeps its contexts (the job posts to
// them once it ends) instead of freeing them.
TEST(HttpServerEnd, WaitsOnlyForItsOwnJobsAndForThemWithinItsLimit) {
  for (const bool own : {false, true}) {
    SCOPED_TRACE(own ? "a job answering to one of its connections" : "a job answering to another context");
    service::testing::HeldStore held;
    const auto pool = held.executor();
    Router router;
    router.route(Method::Get, "/job", [pool](Request&, Captures&) -> asio::awaitable<Response> {
      co_return Response::text(200, std::to_string(co_await backend::run_on_pool(pool, [] { return 1; })));
    });
    ServerOptions options = TestServer::short_timeouts();
    options.drain_timeout = 200ms;
    options.jobs_timeout = 200ms;
    auto server = std::make_unique<HttpServer>(std::make_shared<const Router>(std::move(router)), options);
    const auto port = server->start("127.0.0.1", 0);
    ASSERT_TRUE(port) << port.error();
    Client client(*port);
    asio::io_context other;
    if (own) {
      client.send_raw("GET /job HTTP/1.1\r\nHost: x\r\n\r\n");
    } else {
      asio::co_spawn(
          other, [pool]() -> asio::awaitable<void> { (void)co_await backend::run_on_pool(pool, [] { return 1; }); },
          asio::detached);
      other.poll();
    }
    ASSERT_TRUE(service::testing::eventually([] { return backend::jobs_in_flight() == 1; }));

    auto ended = std::async(std::launch::async, [&server] { server.reset(); });
    const bool ended_while_held = ended.wait_for(20s) == std::future_status::ready;
    held.release();
    ended.wait();
    EXPECT_TRUE(ended_while_held);
    EXPECT_TRUE(backend::wait_until_no_job_in_flight(std::chrono::steady_clock::now() + 1min));
    EXPECT_TRUE(client.closed_by_server());
    other.restart();
    other.run();
  }
}

}  // namespace
}  // namespace corvane::service::http::testing

// The corvane executable: one multi-threaded run time, one command, and the
// process ends with that command's exit code without waiting for the tasks
// still running. The server's stop has waited for its store work, within
// its bound; a command that failed is given a bounded time for its own.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "corvane-service/backend/jobs_in_flight.hpp"
#include "corvane-service/bin/run_command.hpp"
#include "corvane-service/net/run_guarded.hpp"

namespace {

// How long the end of a failed command waits for pool jobs still in flight.
constexpr std::chrono::seconds kJobsEnd{10};

// Ends the process with `code`. A command that ended by itself has waited
// for its pool jobs as far as it means to (the server's stop is bounded:
// waiting again would pass its bound); after a failure, a job on the
// blocking pool (store work of a request still running) ends before the
// process does rather than being cut off midway, within kJobsEnd. The run
// time a job completes to is never destroyed, so this waits for the job
// alone.
[[noreturn]] void end_process(int code, bool failed) {
  if (failed) (void)corvane::service::backend::wait_until_no_job_in_flight(kJobsEnd);
  if (auto logger = spdlog::default_logger_raw()) logger->flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  // Client commands write nothing but their results: until the server sets
  // up its console logger, log events go nowhere.
  spdlog::set_default_logger(spdlog::null_logger_mt("corvane"));

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  boost::asio::io_context runtime;
  auto work = boost::asio::make_work_guard(runtime);

  boost::asio::co_spawn(runtime, corvane::service::bin::run_command(std::move(args)),
                        [](std::exception_ptr failure, int code) {
                          if (failure) {
                            try {
                              std::rethrow_exception(failure);
                            } catch (const std::exception& e) {
                              std::fprintf(stderr, "fatal: %s\n", e.what());
                            } catch (...) {
                              std::fprintf(stderr, "fatal: unknown failure\n");
                            }
                            end_process(1, true);
                          }
                          end_process(code, false);
                        });

  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> workers;
  // A failure that escapes a task is logged and drops only that task.
  for (unsigned i = 1; i < cores; ++i) {
    workers.emplace_back([&runtime] { corvane::service::net::run_guarded(runtime, "runtime"); });
  }
  corvane::service::net::run_guarded(runtime, "runtime");
  end_process(1, true);  // unreachable: the command ends the process
}

#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace corvane::service::rpc {

// Runs compute(0) … compute(count - 1) on `pool`, at most `limit` at once
// (a limit of 0 runs as 1): the first `limit` start together, and each one
// that finishes starts the next in order. Answers the values in the order
// the computations finished; one that throws counts as 0. The awaiting task
// resumes on its own executor, once `compute` (and what it owns: an
// allowance's handle) is gone; the call counts as a job in flight
// (backend::JobInFlight) until it has handed the values back.
[[nodiscard]] boost::asio::awaitable<std::vector<double>> run_bounded_on_pool(
    boost::asio::any_io_executor pool, std::size_t count, std::size_t limit,
    std::function<double(std::size_t)> compute);

// The process's pool for blocking work, made on first use with one thread
// per processor.
[[nodiscard]] boost::asio::any_io_executor default_blocking_pool();

}  // namespace corvane::service::rpc

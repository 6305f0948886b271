#pragma once

// The jobs on a blocking pool that a task awaits, counted for the whole
// process and for each context they answer to. A job refers to its
// caller's context until it has handed its result back (the caller's
// executor, a guard keeping that context's work outstanding), and it hands
// the result back from the pool thread, however long its caller has been
// gone. So whoever destroys an io_context whose tasks may await pool jobs
// (the HTTP server, a test's run time) first waits until no job answers to
// it: one that finished later would post to freed memory. Whoever cannot
// wait long enough keeps the context rather than free it.
//
// Each wait is bounded: a job runs store or engine work, which never waits
// on a context, but a store may stop answering. Nothing may hold a job up
// (a lock, a gate) while it waits.

#include <chrono>
#include <cstddef>

#include <boost/asio/execution_context.hpp>

namespace corvane::service::backend {

// One job counted as in flight while this lives: from when the job is
// handed to its pool until it holds nothing of its caller's context. The
// job keeps it as the last thing it lets go. Move-only; a moved-from one
// counts nothing.
class JobInFlight {
 public:
  // A job whose result goes back to a task of `home`.
  explicit JobInFlight(const boost::asio::execution_context& home);
  JobInFlight(JobInFlight&& other) noexcept;
  JobInFlight& operator=(JobInFlight&&) = delete;
  JobInFlight(const JobInFlight&) = delete;
  JobInFlight& operator=(const JobInFlight&) = delete;
  ~JobInFlight();

 private:
  const boost::asio::execution_context* home_;  // none once moved from
};

// Returns once no job is in flight, or once `limit` has passed: false when
// jobs were still in flight.
[[nodiscard]] bool wait_until_no_job_in_flight(std::chrono::milliseconds limit);
// The same, until `deadline`.
[[nodiscard]] bool wait_until_no_job_in_flight(std::chrono::steady_clock::time_point deadline);
// Returns once no job answers to `home`, or once `deadline` has passed:
// false when some still did.
[[nodiscard]] bool wait_until_no_job_answers_to(const boost::asio::execution_context& home,
                                                std::chrono::steady_clock::time_point deadline);
// The jobs in flight now.
[[nodiscard]] std::size_t jobs_in_flight();

}  // namespace corvane::service::backend

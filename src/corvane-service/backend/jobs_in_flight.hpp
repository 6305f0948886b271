#pragma once

// The jobs on a blocking pool that a task awaits, counted for the whole
// process. A job refers to its caller's context until it has handed its
// result back (the caller's executor, a guard keeping that context's work
// outstanding), and it hands the result back from the pool thread, however
// long its caller has been gone. So whoever destroys an io_context whose
// tasks may await pool jobs (the HTTP server, a test's run time) first
// waits until no job is in flight: one that finished later would post to
// freed memory.
//
// The wait is bounded: a job runs store or engine work, which never waits
// on a context. Nothing may hold a job up (a lock, a gate) while it waits.

#include <chrono>

namespace corvane::service::backend {

// One job counted as in flight while this lives: from when the job is
// handed to its pool until it holds nothing of its caller's context. The
// job keeps it as the last thing it lets go. Move-only; a moved-from one
// counts nothing.
class JobInFlight {
 public:
  JobInFlight();
  JobInFlight(JobInFlight&& other) noexcept;
  JobInFlight& operator=(JobInFlight&&) = delete;
  JobInFlight(const JobInFlight&) = delete;
  JobInFlight& operator=(const JobInFlight&) = delete;
  ~JobInFlight();

 private:
  bool counted_ = true;
};

// Returns once no job is in flight.
void wait_until_no_job_in_flight();
// The same, waiting at most `limit`: false when jobs were still in flight.
[[nodiscard]] bool wait_until_no_job_in_flight(std::chrono::milliseconds limit);

}  // namespace corvane::service::backend

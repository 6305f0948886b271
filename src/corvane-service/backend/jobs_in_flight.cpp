#include "corvane-service/backend/jobs_in_flight.hpp"

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace corvane::service::backend {

namespace {

struct InFlight {
  std::mutex mu;
  std::condition_variable none;  // notified when count reaches 0
  std::size_t count = 0;         // guarded by mu
};

// Made on first use and never destroyed: a job may end while the process
// exits.
InFlight& in_flight() {
  static auto* jobs = new InFlight;
  return *jobs;
}

}  // namespace

JobInFlight::JobInFlight() {
  auto& jobs = in_flight();
  const std::lock_guard lock(jobs.mu);
  ++jobs.count;
}

JobInFlight::JobInFlight(JobInFlight&& other) noexcept : counted_(other.counted_) { other.counted_ = false; }

JobInFlight::~JobInFlight() {
  if (!counted_) return;
  auto& jobs = in_flight();
  const std::lock_guard lock(jobs.mu);
  if (--jobs.count == 0) jobs.none.notify_all();
}

void wait_until_no_job_in_flight() {
  auto& jobs = in_flight();
  std::unique_lock lock(jobs.mu);
  jobs.none.wait(lock, [&] { return jobs.count == 0; });
}

bool wait_until_no_job_in_flight(std::chrono::milliseconds limit) {
  auto& jobs = in_flight();
  std::unique_lock lock(jobs.mu);
  return jobs.none.wait_for(lock, limit, [&] { return jobs.count == 0; });
}

}  // namespace corvane::service::backend

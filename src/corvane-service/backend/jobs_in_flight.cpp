#include "corvane-service/backend/jobs_in_flight.hpp"

#include <condition_variable>
#include <mutex>
#include <unordered_map>

namespace corvane::service::backend {

namespace {

struct InFlight {
  std::mutex mu;
  std::condition_variable fewer;  // notified whenever a job ends
  // Guarded by mu.
  std::size_t count = 0;
  // The jobs of each context that has some; a context without jobs has no
  // entry, so that another one made later at its address starts at none.
  std::unordered_map<const boost::asio::execution_context*, std::size_t> by_home;
};

// Made on first use and never destroyed: a job may end while the process
// exits.
InFlight& in_flight() {
  static auto* jobs = new InFlight;
  return *jobs;
}

}  // namespace

JobInFlight::JobInFlight(const boost::asio::execution_context& home) : home_(&home) {
  auto& jobs = in_flight();
  const std::lock_guard lock(jobs.mu);
  ++jobs.count;
  ++jobs.by_home[home_];
}

JobInFlight::JobInFlight(JobInFlight&& other) noexcept : home_(other.home_) { other.home_ = nullptr; }

JobInFlight::~JobInFlight() {
  if (home_ == nullptr) return;
  auto& jobs = in_flight();
  const std::lock_guard lock(jobs.mu);
  --jobs.count;
  if (const auto it = jobs.by_home.find(home_); it != jobs.by_home.end() && --it->second == 0) jobs.by_home.erase(it);
  jobs.fewer.notify_all();
}

bool wait_until_no_job_in_flight(std::chrono::milliseconds limit) {
  return wait_until_no_job_in_flight(std::chrono::steady_clock::now() + limit);
}

bool wait_until_no_job_in_flight(std::chrono::steady_clock::time_point deadline) {
  auto& jobs = in_flight();
  std::unique_lock lock(jobs.mu);
  return jobs.fewer.wait_until(lock, deadline, [&] { return jobs.count == 0; });
}

bool wait_until_no_job_answers_to(const boost::asio::execution_context& home,
                                  std::chrono::steady_clock::time_point deadline) {
  auto& jobs = in_flight();
  std::unique_lock lock(jobs.mu);
  return jobs.fewer.wait_until(lock, deadline, [&] { return !jobs.by_home.contains(&home); });
}

std::size_t jobs_in_flight() {
  auto& jobs = in_flight();
  const std::lock_guard lock(jobs.mu);
  return jobs.count;
}

}  // namespace corvane::service::backend

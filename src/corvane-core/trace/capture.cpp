#include "corvane-core/trace/capture.hpp"

#include <mutex>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "corvane-core/trace/level_map.hpp"
#include "corvane-core/trace/span_stack.hpp"

namespace corvane::core::trace {

// Runs on the logging thread (the logger is synchronous), so the thread's
// current spans are the record's.
struct Capture::Sink final : spdlog::sinks::base_sink<std::mutex> {
  std::vector<CapturedRecord> records;  // guarded by the base's mutex

  std::vector<CapturedRecord> copy() {
    const std::lock_guard lock(mutex_);
    return records;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    records.push_back(CapturedRecord{from_spdlog(msg.level), std::string(msg.payload.data(), msg.payload.size()), current_spans()});
  }
  void flush_() override {}
};

const SpanSnapshot* CapturedRecord::span(std::string_view name) const {
  for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
    if (it->name == name) return &*it;
  }
  return nullptr;
}

std::string CapturedRecord::chain() const {
  std::string out;
  for (const auto& s : spans) {
    if (!out.empty()) out.push_back(':');
    out.append(s.name);
  }
  return out;
}

namespace {

// Threads that are still logging when a capture ends may hold the capturing
// logger (spdlog hands out the default logger as a plain pointer): every
// capturing logger is kept until the process ends.
void keep(std::shared_ptr<spdlog::logger> logger) {
  static std::mutex mutex;
  static auto* kept = new std::vector<std::shared_ptr<spdlog::logger>>();
  const std::lock_guard lock(mutex);
  kept->push_back(std::move(logger));
}

}  // namespace

Capture::Capture(Level level) : sink_(std::make_shared<Sink>()), previous_(spdlog::default_logger()) {
  auto logger = std::make_shared<spdlog::logger>("corvane-trace-capture", sink_);
  logger->set_level(to_spdlog(level));
  keep(logger);
  spdlog::set_default_logger(std::move(logger));
}

Capture::~Capture() { spdlog::set_default_logger(previous_); }

std::vector<CapturedRecord> Capture::records() const { return sink_->copy(); }

std::vector<CapturedRecord> Capture::matching(std::string_view text) const {
  auto all = records();
  std::vector<CapturedRecord> out;
  for (auto& r : all) {
    if (r.message.find(text) != std::string::npos) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace corvane::core::trace

#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-core/trace/span.hpp"

namespace spdlog {
class logger;
}

namespace corvane::core::trace {

// A log record as written, with the spans entered when it was written.
struct CapturedRecord {
  Level level = Level::info;
  std::string message;
  std::vector<SpanSnapshot> spans;  // outermost first

  // The entered span of this name, innermost first; nothing if none.
  [[nodiscard]] const SpanSnapshot* span(std::string_view name) const;
  // The span names, outermost first, joined by ':'.
  [[nodiscard]] std::string chain() const;
};

// For tests: while it lives, the process's default logger keeps every record
// of `level` and above, with its spans; the logger before is restored after.
class Capture {
 public:
  explicit Capture(Level level = Level::trace);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  [[nodiscard]] std::vector<CapturedRecord> records() const;
  // The records whose message contains `text`, in the order written.
  [[nodiscard]] std::vector<CapturedRecord> matching(std::string_view text) const;

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace corvane::core::trace

#pragma once

#include <memory>
#include <string>
#include <vector>

#include "corvane-core/trace/span.hpp"

// Which spans are entered. Every thread has a current span stack; log
// records written on the thread carry the spans on it, outermost first.
//
// A thread's own stack suits synchronous work: a span entered there must be
// left before the code returns to its event loop, or other work run by the
// loop would carry it. Work that suspends (a coroutine task) gets a stack of
// its own, made current only while the task runs (task_executor.hpp).
namespace corvane::core::trace {

class SpanStack {
 public:
  SpanStack() = default;
  // A task's stack, starting with the spans already entered on `parent`.
  [[nodiscard]] static std::shared_ptr<SpanStack> task(const SpanStack& parent);
  [[nodiscard]] static std::shared_ptr<SpanStack> task();

  // The stack current on this thread.
  [[nodiscard]] static SpanStack& current() noexcept;
  [[nodiscard]] static std::shared_ptr<SpanStack> current_shared();

  // Whether this stack belongs to a task, so a span may stay entered on it
  // while the task is suspended.
  [[nodiscard]] bool is_task() const noexcept { return task_; }
  [[nodiscard]] const std::vector<Span>& spans() const noexcept { return spans_; }

  void push(Span span) { spans_.push_back(std::move(span)); }
  // Removes the innermost entry of this span.
  void pop(std::uint64_t id) noexcept;

 private:
  std::vector<Span> spans_;
  bool task_ = false;
};

// Enters a span for the guard's lifetime (an empty span: nothing). Leaves it
// from the stack it entered it on, whichever is current when the guard ends.
class Entered {
 public:
  explicit Entered(const Span& span);
  ~Entered();
  Entered(const Entered&) = delete;
  Entered& operator=(const Entered&) = delete;

 private:
  std::shared_ptr<SpanStack> stack_;
  std::uint64_t id_ = 0;
};

// Makes `stack` the thread's current stack for the guard's lifetime, then
// restores the one before.
class StackScope {
 public:
  explicit StackScope(std::shared_ptr<SpanStack> stack) noexcept;
  ~StackScope();
  StackScope(const StackScope&) = delete;
  StackScope& operator=(const StackScope&) = delete;

 private:
  std::shared_ptr<SpanStack> stack_;
  std::shared_ptr<SpanStack> previous_;
};

// The spans entered on this thread now, outermost first.
[[nodiscard]] std::vector<SpanSnapshot> current_spans();
// `outer{a=1}:inner{b=2}`; empty when no span is entered.
[[nodiscard]] std::string current_chain();

}  // namespace corvane::core::trace

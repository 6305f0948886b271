/*
 * Tracks the entered spans through a thread-local pointer to the current stack, falling back to
 * the thread's own stack when it is null. Entered pushes and pops on a stack, StackScope swaps the
 * pointer, and the readers walk whichever stack is current. The stacks have no lock.
 */
#include "corvane-core/trace/span_stack.hpp"

#include <utility>

namespace corvane::core::trace {

namespace {

// The thread's own stack, made on first use, and the one current now.
std::shared_ptr<SpanStack>& own_stack() {
  thread_local std::shared_ptr<SpanStack> stack = std::make_shared<SpanStack>();
  return stack;
}

thread_local std::shared_ptr<SpanStack> t_current;

}  // namespace

std::shared_ptr<SpanStack> SpanStack::task(const SpanStack& parent) {
  auto stack = std::make_shared<SpanStack>();
  // Copies the handles: later pushes stay separate, but recorded fields are shared.
  stack->spans_ = parent.spans_;
  stack->task_ = true;
  return stack;
}

std::shared_ptr<SpanStack> SpanStack::task() {
  auto stack = std::make_shared<SpanStack>();
  stack->task_ = true;
  return stack;
}

SpanStack& SpanStack::current() noexcept { return t_current ? *t_current : *own_stack(); }

std::shared_ptr<SpanStack> SpanStack::current_shared() { return t_current ? t_current : own_stack(); }

void SpanStack::pop(std::uint64_t id) noexcept {
  for (auto it = spans_.rbegin(); it != spans_.rend(); ++it) {
    if (it->id() == id) {
      // base() points one past the element, hence the extra step: for a match at index 1,
      // it.base() is index 2 and next(it).base() is index 1.
      spans_.erase(std::next(it).base());
      return;
    }
  }
}

Entered::Entered(const Span& span) {
  if (!span) return;
  stack_ = SpanStack::current_shared();
  id_ = span.id();
  stack_->push(span);
}

Entered::~Entered() {
  if (stack_) stack_->pop(id_);
}

// stack_ is declared before previous_, so it is already set when the exchange copies it into
// t_current.
StackScope::StackScope(std::shared_ptr<SpanStack> stack) noexcept
    : stack_(std::move(stack)), previous_(std::exchange(t_current, stack_)) {}

StackScope::~StackScope() { t_current = std::move(previous_); }

std::vector<SpanSnapshot> current_spans() {
  std::vector<SpanSnapshot> out;
  const auto& spans = SpanStack::current().spans();
  out.reserve(spans.size());
  for (const auto& span : spans) out.push_back(span.snapshot());
  return out;
}

std::string current_chain() {
  std::string out;
  for (const auto& span : SpanStack::current().spans()) {
    if (!out.empty()) out.push_back(':');
    span.append_text(out);
  }
  return out;
}

}  // namespace corvane::core::trace
